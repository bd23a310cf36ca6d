/*
 * Receives what a phone shares: text goes to a handler, a file is fetched into the download
 * directory. Each file is tracked as a transfer from before it is opened until it is committed or
 * aborted, and the outcome is reported both to the transfer list and to the caller's done. One
 * finish function serves the empty file, the failed start and the end of a fetch. Running fetches
 * are kept by transfer id so that cancel() can find them.
 */
#include "share_receiver.h"

#include "common/log.h"
#include "common/packet_fields.h"
#include "core/lan_phone_link.h"
#include "received_file.h"
#include "safe_file_name.h"

namespace halcyra::features {

ShareReceiver::ShareReceiver(std::filesystem::path download_dir,
                             std::shared_ptr<FileTransfers> files, TextHandler on_text,
                             FileHandler on_file)
    : download_dir_(std::move(download_dir)),
      files_(std::move(files)),
      on_text_(std::move(on_text)),
      on_file_(std::move(on_file)) {
  // Nothing is being received yet: what a killed run was receiving is incomplete for good.
  if (auto n = ReceivedFile::remove_leftovers(download_dir_)) {
    log::info("files", "removed ", n, " incomplete file(s) an interrupted run left in ",
              download_dir_.string());
  }
}

// A filename wins: a packet that has both is taken as a file and its text is not passed on.
void ShareReceiver::on_packet(const core::IncomingPacket& packet) {
  PacketFields fields(packet.body);
  if (auto name = fields.string("filename")) {
    receive_file(packet, *name);
    return;
  }
  if (auto text = fields.string("text"); text && on_text_) on_text_(packet.device_id, *text);
}

// done can run before this returns, as it does for a refused or an empty file.
void ShareReceiver::receive_file(const core::IncomingPacket& packet, const std::string& peer_name,
                                 Done done) {
  const std::string name = safe_file_name(peer_name);
  std::optional<std::uint64_t> size;  // nothing: until the phone closes
  // A payload size of 5000 is used as it is; 0 or -1 leaves size unset and the transfer begins
  // with 0. Only a packet with no payload size at all is an empty file.
  if (packet.payload_size && *packet.payload_size > 0) {
    size = static_cast<std::uint64_t>(*packet.payload_size);
  }
  const bool has_payload = packet.payload_size.has_value();
  // Begun before the file is opened, so that a failure to open it also shows up as a failed
  // transfer.
  std::string id = files_->begin_incoming(packet.device_id, name, size.value_or(0));

  auto file = std::make_shared<ReceivedFile>(download_dir_, name);
  if (!file->ok()) {
    log::warning("files", "cannot receive ", id, ": ", file->error());
    files_->finish(id, false, file->error());
    if (done) done(std::nullopt, file->error());
    return;
  }
  // A file that cannot fit is refused before a byte of it is fetched.
  if (auto problem = size ? file->room_for(*size) : std::nullopt) {
    log::warning("files", "refused ", id, " from ", packet.device_id, ": ", *problem);
    file->abort();
    files_->finish(id, false, *problem);
    if (done) done(std::nullopt, *problem);
    return;
  }
  // Everything is captured by value and this is not, so a fetch can still be finished after the
  // receiver is gone.
  auto finish = [files = files_, id, file, device = packet.device_id, on_file = on_file_, done](
                    bool complete, const std::string& error) {
    if (!complete) {
      // A failed write (a full disk) says more than the link's "could not be stored".
      std::string why = file->error().empty() ? error : file->error();
      file->abort();
      files->finish(id, false, why);
      if (done) done(std::nullopt, why);
      return;
    }
    auto placed = file->commit();
    if (!placed) {
      files->finish(id, false, file->error());
      if (done) done(std::nullopt, file->error());
      return;
    }
    // The name on disk can differ from the one the transfer began with, so it is corrected before
    // the transfer is reported complete.
    files->rename(id, placed->filename().string());
    files->finish(id, true, {});
    log::info("files", "received transfer ", id, " from ", device);
    if (on_file) on_file(device, *placed);
    if (done) done(placed, {});
  };
  if (!has_payload) {
    finish(true, {});  // an empty file comes without payload
    return;
  }
  auto* lan = dynamic_cast<core::LanPhoneLink*>(&packet.link);
  auto port = packet.payload_transfer_info
                  ? PacketFields(*packet.payload_transfer_info).port("port")
                  : std::nullopt;
  if (!lan || !port) {
    finish(false, "the phone did not say where to fetch the file");
    return;
  }
  link::PayloadFetchOptions options;
  // A file of unknown size is whole only when the phone ends it cleanly: a connection that is
  // just cut may have lost its end.
  options.needs_clean_close = true;
  auto fetch = lan->fetch_payload(
      *port, size, [file](const char* data, std::size_t n) { return file->write(data, n); },
      [files = files_, id](std::uint64_t bytes) { files->progress(id, bytes); },
      [running = std::weak_ptr<Running>(running_), id, finish](const link::PayloadResult& r) {
        // The entry goes first, so a handler that calls cancel() from finish is told that nothing
        // is running. The map is held weakly because it owns the fetches and may be gone by now.
        if (auto map = running.lock()) map->erase(id);
        if (r.status == link::PayloadResult::Status::done) {
          finish(true, {});
        } else {
          finish(false, r.status == link::PayloadResult::Status::cancelled ? "cancelled" : r.error);
        }
      },
      options);
  if (!fetch) {
    finish(false, "the phone announced no usable port");
    return;
  }
  (*running_)[id] = fetch;
}

bool ShareReceiver::cancel(const std::string& transfer_id) {
  auto it = running_->find(transfer_id);
  if (it == running_->end()) return false;
  // A reference of its own keeps the fetch alive should its end callback erase the map entry
  // during cancel(). The entry is not erased here.
  auto fetch = it->second;
  fetch->cancel();
  return true;
}

}  // namespace halcyra::features
