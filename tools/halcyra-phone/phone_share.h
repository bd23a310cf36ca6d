#pragma once
// The phone's side of sharing (kdeconnect.share.request): files the desktop sends are fetched
// from the port it announced (TLS client, the desktop's pinned certificate only) into the
// received directory, at full speed or throttled, or not at all, or given up after some bytes;
// or held until the test releases it; files, text and links the phone shares go to the
// desktop, a file as a payload the desktop fetches from us. Events: "received-file NAME BYTES",
// "receive-failed NAME WHY", "share-offered NAME SIZE PORT" (not fetched, or held),
// "share-sent NAME BYTES", "share-failed NAME WHY".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio_fwd.h"
#include "link_connection.h"
#include "payload_offer.h"

namespace halcyra::phone {

using namespace halcyra::link;

class PhoneShare {
 public:
  using Emit = std::function<void(const std::string& line)>;

  PhoneShare(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
             std::filesystem::path received_dir, Emit emit);

  // How shared files are taken: "auto", "never", "hold" (fetched only at the next "release",
  // which first fetches those held), "rate=BYTES_PER_SECOND", "close-after=BYTES", "discard"
  // (received in full but not written to the received directory); several may be given. An
  // error text, empty on success.
  std::string set_receive(const std::vector<std::string>& words);
  void on_share(const std::shared_ptr<LinkConnection>& link, const Packet& packet);

  // `cut_after`: the payload ends after that many bytes although the whole size was announced;
  // with no size announced, the connection is then cut without the TLS close.
  // `rate`: bytes a second at most, for a transfer still running when a test acts.
  // `announce`: the size the packet announces instead of the file's (-1: none, the payload
  // ends with the file).
  std::string share_file(LinkConnection& link, const std::filesystem::path& path,
                         std::optional<std::string> name, std::optional<std::uint64_t> cut_after,
                         std::optional<std::uint64_t> rate = std::nullopt,
                         std::optional<std::int64_t> announce = std::nullopt);
  // Any packet with `data` as its payload (a text message's picture), offered as share_file
  // offers a file; "payload-sent LABEL BYTES" or "payload-failed LABEL WHY" follows.
  std::string send_data(LinkConnection& link, Packet packet,
                        std::shared_ptr<const std::string> data, const std::string& label);
  std::string share_text(LinkConnection& link, const std::string& text);
  std::string share_url(LinkConnection& link, const std::string& url);

  int received() const { return received_; }

 private:
  asio::awaitable<void> fetch(std::shared_ptr<LinkConnection> link, std::string name, int port,
                              std::optional<std::uint64_t> size);

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::filesystem::path received_dir_;
  Emit emit_;
  struct Held {
    std::shared_ptr<LinkConnection> link;
    std::string name;
    int port;
    std::optional<std::uint64_t> size;
  };
  bool never_ = false;
  bool hold_ = false;
  std::vector<Held> held_;
  bool discard_ = false;
  std::uint64_t rate_ = 0;  // bytes per second; 0 = as fast as possible
  std::optional<std::uint64_t> close_after_;
  int received_ = 0;
};

}  // namespace halcyra::phone
