/*
 * Remembers only the latest clipboard exchange, as a short one-line preview with its time and
 * direction. Clips from phones enter through on_packet, which filters them, and clips from the PC
 * through record_sent; both end in record, which replaces the record under the mutex and then
 * calls the hook. last_sync and clear read and drop that record.
 */
#include "clipboard_model.h"

namespace halcyra::features {

namespace {
// One line for the card: newlines and tabs become spaces.
std::string one_line(const std::string& content) {
  std::string out = content;
  // One space for each byte, so "\r\n" becomes two. Multi-byte UTF-8 characters contain none of
  // these bytes and stay whole.
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return out;
}
}  // namespace

void ClipboardModel::record(std::string direction, const std::string& device_id,
                            const std::string& content, Clock::time_point now) {
  Sync s;
  s.direction = direction;
  s.device_id = device_id;
  s.preview = utf8_prefix(one_line(content), kPreviewChars);
  s.synced_at = iso_time(now);
  s.at_ms = to_ms(now);
  {
    std::lock_guard lock(mutex_);
    last_ = std::move(s);
  }
  // Called after the lock's block has ended, so the hook may call last_sync() without deadlock.
  if (on_change_) on_change_(device_id, direction);
}

void ClipboardModel::on_packet(const std::string& device_id, const std::string& type,
                               const nlohmann::json& body, Clock::time_point now) {
  PacketFields fields(body);
  std::string content = fields.text_or("content");
  if (type == "kdeconnect.clipboard.connect") {
    // Sent on every connect with the phone's current clip: only news when it is newer than ours.
    auto ts = fields.integer("timestamp");
    if (!ts || *ts <= 0 || content.empty()) return;
    std::lock_guard lock(mutex_);
    // An equal time is not news: with a record at 5000, a clip stamped 5000 is dropped and one
    // stamped 5001 is recorded. The lock ends with this branch, before record takes the mutex
    // again.
    if (last_ && last_->at_ms >= *ts) return;
  } else if (type != "kdeconnect.clipboard") {
    return;
  }
  record("received", device_id, content, now);
}

void ClipboardModel::record_sent(const std::string& device_id, const std::string& content,
                                 Clock::time_point now) {
  record("sent", device_id, content, now);
}

Answer ClipboardModel::last_sync() const {
  std::lock_guard lock(mutex_);
  if (!last_) return Answer::ok(nullptr);
  return Answer::ok({{"direction", last_->direction},
                     {"device_id", last_->device_id},
                     {"preview", last_->preview},
                     {"synced_at", last_->synced_at}});
}

Answer ClipboardModel::clear() {
  std::lock_guard lock(mutex_);
  last_.reset();
  return Answer::ok({{"cleared", true}});
}

}  // namespace halcyra::features
