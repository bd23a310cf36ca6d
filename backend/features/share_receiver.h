// What a phone shares with the PC (kdeconnect.share.request): a file is fetched from the port
// the phone announced into the download directory (received_file.h), shown as a "received"
// transfer; text goes to whoever takes it (the PC clipboard). Links are the hand-off's
// (core/domain.cpp). io_context thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/packet_router.h"
#include "file_transfers.h"
#include "link/payload_fetch.h"

namespace halcyra::features {

class ShareReceiver {
 public:
  using TextHandler = std::function<void(const std::string& device_id, const std::string& text)>;
  // A file now complete under its final name.
  using FileHandler =
      std::function<void(const std::string& device_id, const std::filesystem::path& path)>;

  ShareReceiver(std::filesystem::path download_dir, std::shared_ptr<FileTransfers> files,
                TextHandler on_text, FileHandler on_file = {});

  // The end of one file: where it now is, or why it is not.
  using Done = std::function<void(const std::optional<std::filesystem::path>& path,
                                  const std::string& error)>;

  void on_packet(const core::IncomingPacket& packet);
  // Fetches the packet's payload as a received file named `file_name` (made safe here), as for
  // a shared file; other features' files (a text message's picture) come this way too.
  void receive_file(const core::IncomingPacket& packet, const std::string& file_name,
                    Done done = {});
  // False when no such transfer is running here.
  bool cancel(const std::string& transfer_id);

 private:
  std::filesystem::path download_dir_;
  std::shared_ptr<FileTransfers> files_;
  TextHandler on_text_;
  FileHandler on_file_;
  using Running = std::map<std::string, std::shared_ptr<link::PayloadFetch>>;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace halcyra::features
