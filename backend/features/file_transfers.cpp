/*
 * Keeps the list of file transfers and moves each one from "pending" to a single final status.
 * send and begin_incoming add an entry, the link's callbacks lead to progress and finish, and
 * cancel or end_device can end it earlier; whichever comes first under mutex_ wins, as the others
 * then find it no longer pending. The list and its store writes are handled under that lock. The
 * change hook and the phone port are called outside it, since either may call back into this
 * object and the mutex is not recursive.
 */
#include "file_transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/log.h"

namespace halcyra::features {

namespace {

// Either `size` is set or `problem` says why not. An empty file has size 0, which still counts as
// set, so test the optional and not the number.
struct FileCheck {
  std::optional<std::uint64_t> size;
  std::string problem;
};

// Opening (not just stat-ing) proves the file is readable; O_NONBLOCK keeps a FIFO from
// blocking the request.
FileCheck check_regular_readable(const std::string& path) {
  FileCheck out;
  if (path.empty()) {
    out.problem = "Field 'file_path' must not be empty.";
    return out;
  }
  // open() would stop at the NUL and look at a shorter path than the one named in the request.
  if (path.find('\0') != std::string::npos) {
    out.problem = "File path contains a NUL character.";
    return out;
  }
  if (path.front() != '/') {
    out.problem = "File path must be absolute: " + path;
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because building the message may allocate and change errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      out.problem = "File not found: " + path;
    else if (err == EACCES || err == EPERM)
      out.problem = "File is not readable: " + path;
    else
      out.problem = "Cannot open file " + path + ": " + std::strerror(err);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.problem = "Cannot read file " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // A directory can be opened read-only, so it is recognised here and not by a failed open.
    out.problem = S_ISDIR(st.st_mode) ? "Path is a directory, not a file: " + path
                                      : "Path is not a regular file: " + path;
  } else {
    out.size = static_cast<std::uint64_t>(st.st_size);
  }
  ::close(fd);
  return out;
}

}  // namespace

FileTransfers::FileTransfers(PhonePort& port, std::unique_ptr<store::TransferStore> records)
    : port_(port), records_(std::move(records)) {
  if (!records_) return;
  std::vector<store::TransferRecord> stored;
  try {
    // If loading throws, `stored` stays empty and the service starts with an empty list.
    stored = records_->load();
  } catch (const store::DatabaseError& e) {
    log::warning("files", "cannot read the stored transfers: ", e.what());
  }
  for (auto& r : stored) {
    // Filled by position, so this order must match the members of Transfer. told_ms is left out
    // and starts at 0.
    Transfer t{std::move(r.id),
               std::move(r.device_id),
               std::move(r.direction),
               std::move(r.status),
               std::move(r.file_name),
               std::move(r.error),
               r.bytes,
               r.total,
               std::move(r.synced_at),
               r.sequence};
    // Continues after the highest stored number: with 5, 7 and 6 loaded, the next transfer gets 8.
    sequence_ = std::max(sequence_, t.sequence);
    // Appending keeps the order load() gave, which must be newest first because last_transfer
    // reads the front.
    transfers_.push_back(std::move(t));
  }
  // Nothing runs at start: whatever was running when the service stopped has failed.
  std::size_t interrupted = 0;
  for (auto& t : transfers_) {
    if (t.status != "pending") continue;
    t.status = "failed";
    t.error = kStoppedReason;
    t.synced_at = iso_time(Clock::now());
    // Written back so that the next start finds the transfer already ended, with this reason and
    // time.
    save(t);
    ++interrupted;
  }
  if (interrupted)
    log::info("files", interrupted, " transfer(s) interrupted when Halcyra stopped: failed");
  // Comes after the loop above because trimming skips pending entries; the interrupted ones can be
  // dropped only once they are failed.
  trim_history();
}

std::string FileTransfers::new_id(std::int64_t sequence) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The list holds every stored transfer, so an id not in it is not in the store either.
  for (;;) {
    char buf[40];
    // Eight random hex digits and four from the sequence: sequence 5 ends in "0005", and 65537
    // (0x10001) ends in "0001". The random part and the lookup below cover the repeats after 65536
    // transfers.
    std::snprintf(buf, sizeof buf, "%08llx%04llx", static_cast<unsigned long long>(rng() >> 32),
                  static_cast<unsigned long long>(sequence) & 0xffffULL);
    if (find(buf) == nullptr) return buf;
  }
}

// The caller holds mutex_. Number and id are also set in the caller's `t`, which lets it tell and
// answer from its own copy after unlocking. The new entry is pending, so the trim at the end
// cannot drop it.
void FileTransfers::add(Transfer& t) {
  t.sequence = ++sequence_;
  t.id = new_id(t.sequence);
  transfers_.push_front(t);
  save(t);
  trim_history();
}

// Runs again for the same id at each status change or rename, so put() has to replace an existing
// record. The fields are passed by position.
void FileTransfers::save(const Transfer& t) {
  if (!records_) return;
  try {
    records_->put({t.id, t.device_id, t.direction, t.status, t.file_name, t.error, t.bytes, t.total,
                   t.synced_at, t.sequence});
  } catch (const store::DatabaseError& e) {
    log::warning("files", "cannot store transfer ", t.id, ": ", e.what());
  }
}

void FileTransfers::forget(const std::vector<std::string>& ids) {
  if (!records_ || ids.empty()) return;
  try {
    records_->remove(ids);
  } catch (const store::DatabaseError& e) {
    log::warning("files", "cannot remove ", ids.size(), " stored transfer(s): ", e.what());
  }
}

nlohmann::json FileTransfers::to_json(const Transfer& t) {
  nlohmann::json j{{"transfer_id", t.id},      {"device_id", t.device_id},
                   {"direction", t.direction}, {"status", t.status},
                   {"file_name", t.file_name}, {"bytes_transferred", t.bytes},
                   {"total_bytes", t.total},   {"synced_at", t.synced_at}};
  j["error"] = t.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(t.error);
  return j;
}

// Call with mutex_ held, and do not use the pointer after releasing it: another thread may erase
// the entry.
FileTransfers::Transfer* FileTransfers::find(const std::string& id) {
  for (auto& t : transfers_)
    if (t.id == id) return &t;
  return nullptr;
}

void FileTransfers::trim_history() {
  // Only finished transfers are dropped: a running one must stay cancellable.
  std::vector<std::string> dropped;
  while (transfers_.size() > kHistoryLimit) {
    // Searches from the back, where the oldest entries are. With 101 entries and the oldest still
    // running, the oldest finished one goes instead.
    auto it = std::find_if(transfers_.rbegin(), transfers_.rend(),
                           [](const Transfer& t) { return t.status != "pending"; });
    // With nothing but running transfers left, the list is allowed to stay above the limit.
    if (it == transfers_.rend()) break;
    dropped.push_back(it->id);
    // A reverse iterator's base() is one element further on, so stepping once first gives the
    // forward iterator to the same element.
    transfers_.erase(std::next(it).base());
  }
  forget(dropped);
}

Answer FileTransfers::send(const nlohmann::json& body) {
  Answer error;
  auto device_id = string_field(body, "device_id", error);
  if (!device_id) return error;
  auto path = string_field(body, "file_path", error);
  if (!path) return error;
  FileCheck file = check_regular_readable(*path);
  if (!file.size) return core::bad_input(file.problem);
  auto phone = usable_phone(port_, *device_id, kSharePacket, "receiving files");
  if (auto* a = std::get_if<Answer>(&phone)) return *a;

  Transfer t;
  std::string file_name = std::filesystem::path(*path).filename().string();
  {
    std::lock_guard lock(mutex_);
    t.device_id = *device_id;
    t.direction = "sent";
    t.status = "pending";
    t.file_name = valid_utf8(file_name);
    t.total = *file.size;
    t.synced_at = iso_time(Clock::now());
    add(t);
  }
  // From here `t` is this call's own copy; the entry in the list may already be changing.
  tell(t);
  log::info("files", "sending ", t.file_name, " (", t.total, " bytes) to ", t.device_id);

  FileOffer offer;
  offer.transfer_id = t.id;
  offer.device_id = *device_id;
  offer.path = *path;
  // The link gets the name's bytes as they are on disk, while the record holds valid UTF-8 because
  // it goes into JSON.
  offer.file_name = file_name;
  offer.size = *file.size;
  // The link may keep the callbacks longer than this object lives; a weak pointer turns late ones
  // into no-ops. It works only if a shared_ptr owns the object, otherwise the callbacks would do
  // nothing.
  std::weak_ptr<FileTransfers> weak = weak_from_this();
  std::string id = t.id;
  offer.on_progress = [weak, id](std::uint64_t done) {
    if (auto self = weak.lock()) self->progress(id, done);
  };
  offer.on_done = [weak, id](bool delivered, std::string err) {
    if (auto self = weak.lock()) self->finish(id, delivered, err);
  };
  // The entry is already in the list, so callbacks that arrive during this call find their id.
  if (!port_.send_file(std::move(offer))) {
    // Has no effect if on_done has already ended the transfer; the error recorded then is the one
    // answered below.
    finish(id, false, "The phone link could not start the transfer.");
    std::lock_guard lock(mutex_);
    Transfer* failed = find(id);
    return core::conflict(failed && !failed->error.empty()
                              ? failed->error
                              : "The phone link could not start the transfer.");
  }
  std::lock_guard lock(mutex_);
  // Read again because callbacks may have moved it on. If the history was cleared in between, the
  // copy from the start is answered.
  Transfer* now = find(id);
  return Answer::ok(to_json(now ? *now : t));
}

Answer FileTransfers::cancel(const std::string& transfer_id) {
  Transfer cancelled;
  {
    std::lock_guard lock(mutex_);
    Transfer* t = find(transfer_id);
    if (t == nullptr) return core::not_found("Unknown transfer: " + transfer_id);
    if (t->status != "pending")
      return core::conflict("Transfer of " + t->file_name + " has already ended (" + t->status +
                            ").");
    // Set before the link is told, so the on_done that its closing may cause finds an ended
    // transfer.
    t->status = "cancelled";
    t->synced_at = iso_time(Clock::now());
    save(*t);
    cancelled = *t;
  }
  tell(cancelled);
  port_.cancel_file(transfer_id);
  std::lock_guard lock(mutex_);
  Transfer* t = find(transfer_id);
  // Possible when clear_history removed the cancelled entry while the lock was free.
  if (t == nullptr) return core::not_found("Unknown transfer: " + transfer_id);
  return Answer::ok(to_json(*t));
}

Answer FileTransfers::last_transfer() const {
  std::lock_guard lock(mutex_);
  if (transfers_.empty()) return Answer::ok(nullptr);
  return Answer::ok(to_json(transfers_.front()));
}

Answer FileTransfers::clear_history() {
  std::lock_guard lock(mutex_);
  // Running transfers are not history: they keep going and stay visible.
  std::vector<std::string> cleared;
  std::erase_if(transfers_, [&cleared](const Transfer& t) {
    if (t.status == "pending") return false;
    cleared.push_back(t.id);
    return true;
  });
  forget(cleared);
  return Answer::ok({{"cleared", cleared.size()}});
}

std::string FileTransfers::begin_incoming(const std::string& device_id,
                                          const std::string& file_name, std::uint64_t total_bytes) {
  Transfer t;
  {
    std::lock_guard lock(mutex_);
    t.device_id = device_id;
    t.direction = "received";
    t.status = "pending";
    t.file_name = valid_utf8(file_name);
    t.total = total_bytes;
    t.synced_at = iso_time(Clock::now());
    add(t);
  }
  tell(t);
  return t.id;
}

void FileTransfers::progress(const std::string& transfer_id, std::uint64_t bytes_done) {
  Transfer told;
  {
    std::lock_guard lock(mutex_);
    Transfer* t = find(transfer_id);
    if (t == nullptr || t->status != "pending") return;
    const auto now = Clock::now();
    // A running total, not an increment. It is kept in memory for last_transfer even when nobody
    // is told, and is not stored.
    t->bytes = bytes_done;
    t->synced_at = iso_time(now);
    // After telling at 1000 ms, reports at 1100 and 1249 stay quiet and one at 1250 is told.
    // told_ms starts at 0, so the first report goes out at once.
    if (to_ms(now) - t->told_ms < kProgressToldEveryMs) return;
    t->told_ms = to_ms(now);
    told = *t;
  }
  tell(told);
}

// Applies in any status and does not call the change hook.
void FileTransfers::rename(const std::string& transfer_id, const std::string& file_name) {
  std::lock_guard lock(mutex_);
  Transfer* t = find(transfer_id);
  if (t == nullptr) return;
  t->file_name = valid_utf8(file_name);
  save(*t);
}

void FileTransfers::finish(const std::string& transfer_id, bool delivered,
                           const std::string& error) {
  std::unique_lock lock(mutex_);
  Transfer* t = find(transfer_id);
  // A cancelled transfer stays cancelled whatever the link reports afterwards.
  if (t == nullptr || t->status != "pending") return;
  t->status = delivered ? "delivered" : "failed";
  // The last progress report may lag behind: 1536 of 4096 becomes 4096. A count above the
  // announced total is kept.
  if (delivered) t->bytes = std::max(t->bytes, t->total);
  t->error = delivered ? std::string{} : valid_utf8(error);
  t->synced_at = iso_time(Clock::now());
  save(*t);
  log::info("files", t->direction, " ", t->file_name, t->direction == "sent" ? " to " : " from ",
            t->device_id, ": ", t->status, t->error.empty() ? "" : " (" + t->error + ")");
  Transfer ended = *t;
  // Unlocked by hand so that the hook runs without the lock, on the copy made above.
  lock.unlock();
  tell(ended);
}

std::size_t FileTransfers::end_device(const std::string& device_id, const std::string& reason) {
  std::vector<std::string> ended;
  std::vector<Transfer> told;
  {
    std::lock_guard lock(mutex_);
    for (auto& t : transfers_) {
      if (t.device_id != device_id || t.status != "pending") continue;
      // Failed before the link is told, so its own report of the end changes nothing.
      t.status = "failed";
      t.error = valid_utf8(reason);
      t.synced_at = iso_time(Clock::now());
      save(t);
      // Ids and copies are collected under the lock, because the hook and the link are called only
      // after it is released.
      ended.push_back(t.id);
      told.push_back(t);
      log::info("files", t.direction, " ", t.file_name, ": failed (", t.error, ")");
    }
  }
  for (const auto& t : told) tell(t);
  for (const auto& id : ended) port_.cancel_file(id);
  return ended.size();
}

}  // namespace halcyra::features
