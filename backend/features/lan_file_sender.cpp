/*
 * Opens and checks the file, announces it in a share packet, and lets a payload offer stream its
 * bytes when the phone fetches them. A transfer is entered in a shared map before it starts and
 * taken out by its completion callback, and cancel() looks it up there. Failures before the start
 * are reported through on_done as well as by the return value.
 */
#include "lan_file_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_reader.h"
#include "common/log.h"

namespace halcyra::features {

namespace {

constexpr const char* kShare = "kdeconnect.share.request";

// 12 s and 345678901 ns give 12345; the rest of the millisecond is cut off.
std::int64_t ms_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool LanFileSender::send(core::LanPhoneLink& link, FileOffer offer) {
  auto fail = [&offer](std::string why) {
    if (offer.on_done) offer.on_done(false, std::move(why));
    return false;
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the S_ISREG test below then refuses both.
  int fd = ::open(offer.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("Cannot read file " + offer.path + ": " + std::strerror(errno));
  // Closes the file once the last reader lets go of it.
  auto file = std::make_shared<FileReader>(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and size belong to the file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    return fail("Cannot read file " + offer.path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("Path is not a regular file: " + offer.path);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  nlohmann::json body = {{"filename", offer.file_name},
                         {"lastModified", ms_of(st.st_mtim)},
                         {"numberOfFiles", 1},
                         {"totalPayloadSize", size},
                         {"open", false}};
  if (size == 0) {
    // An empty file travels as the packet alone.
    if (!link.send(kShare, body)) return fail("The phone is no longer connected.");
    if (offer.on_done) offer.on_done(true, {});
    return true;
  }

  std::string error;
  auto payload = link.offer_payload(error);
  if (!payload) return fail(error);
  if (!link.send_with_payload(kShare, body, static_cast<std::int64_t>(size), *payload)) {
    // The offer is not in running_ yet, so it is cancelled here; on_done has not been moved out
    // and can still be told.
    payload->cancel();
    return fail("The phone is no longer connected.");
  }
  (*running_)[offer.transfer_id] = payload;
  auto id = offer.transfer_id;
  auto progress = std::move(offer.on_progress);
  auto done = std::move(offer.on_done);
  // The reader lambda shares ownership of the file, which keeps the descriptor open after this
  // function returns.
  payload->start([file](char* buffer, std::size_t want) { return file->read(buffer, want); }, size,
                 std::move(progress),
                 [running = std::weak_ptr<Running>(running_), id,
                  done = std::move(done)](const link::PayloadResult& r) {
                   // The entry goes before on_done is called, so a cancel() from inside that
                   // callback finds nothing.
                   if (auto map = running.lock()) map->erase(id);
                   if (r.status == link::PayloadResult::Status::failed) {
                     log::warning("files", "transfer ", id, " failed: ", r.error);
                   }
                   if (done) done(r.status == link::PayloadResult::Status::done, r.error);
                 });
  return true;
}

bool LanFileSender::cancel(const std::string& transfer_id) {
  auto it = running_->find(transfer_id);
  if (it == running_->end()) return false;
  // A reference of its own: should cancel() run the completion callback at once, the map entry is
  // erased and the iterator with it.
  auto payload = it->second;
  payload->cancel();
  return true;
}

}  // namespace halcyra::features
