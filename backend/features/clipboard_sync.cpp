/*
 * Carries clipboard text between the PC and the phones in both directions. current_ holds the
 * latest text from either side and changed_ms_ its time; comparing with them stops a clip from
 * echoing back and an old one from replacing a newer one. start must be called on an object owned
 * by a shared_ptr, before the PC's changes can be seen.
 */
#include "clipboard_sync.h"

#include <boost/asio/post.hpp>

#include "common/log.h"
#include "feature_support.h"

namespace halcyra::features {

ClipboardSync::ClipboardSync(boost::asio::any_io_executor io, PhonePort& port,
                             ClipboardModel& model)
    : io_(std::move(io)), port_(port), model_(model) {}

void ClipboardSync::start() {
  std::weak_ptr<ClipboardSync> weak = weak_from_this();
  // The callback posts to the executor instead of touching members on whatever thread calls it.
  // The weak pointer lets the object be destroyed while a post is waiting.
  pc_ = std::make_unique<pc::PcClipboard>([weak, io = io_](const std::string& text) {
    boost::asio::post(io, [weak, text] {
      if (auto self = weak.lock()) self->pc_changed(text);
    });
  });
  if (!pc_->available()) {
    log::warning("clipboard", "the PC clipboard is unavailable: ", pc_->unavailable_reason(),
                 "; clips from phones are still shown");
  }
}

void ClipboardSync::pc_changed(const std::string& text) {
  // Text that put_on_pc has just set comes back here as a change, equals current_ and goes no
  // further.
  if (text.empty() || text == current_) return;
  current_ = text;
  changed_ms_ = to_ms(Clock::now());
  for (const auto& phone : port_.phones()) {
    if (!phone.connected || !phone.accepts(kClipboard)) continue;
    // Only a clip that was really handed over is recorded as sent.
    if (port_.send_packet(phone.id, kClipboard, {{"content", text}})) {
      model_.record_sent(phone.id, text, Clock::now());
    }
  }
}

void ClipboardSync::put_on_pc(const std::string& device_id, const std::string& text) {
  (void)device_id;
  current_ = text;  // so its change on the PC is not sent back
  changed_ms_ = to_ms(Clock::now());
  if (pc_) pc_->set_text(text);
}

void ClipboardSync::on_phone_packet(const std::string& device_id, const std::string& type,
                                    const nlohmann::json& body) {
  PacketFields fields(body);
  auto content = fields.string("content");
  if (!content || content->empty()) return;
  if (type == kConnect) {
    // Sent whenever the phone links: news only when it is newer than what we have.
    auto ts = fields.integer("timestamp");
    // The phone's timestamp is compared with this PC's time of the last change; an equal one
    // loses.
    if (!ts || *ts <= 0 || *ts <= changed_ms_) return;
  } else if (type != kClipboard) {
    return;
  }
  if (*content == current_) return;
  put_on_pc(device_id, *content);
}

void ClipboardSync::on_connected(const std::string& device_id) {
  auto phone = port_.phone(device_id);
  if (!phone || !phone->accepts(kConnect)) return;
  // An empty clip goes with time 0, which phones ignore.
  port_.send_packet(device_id, kConnect,
                    {{"content", current_}, {"timestamp", current_.empty() ? 0 : changed_ms_}});
}

void ClipboardSync::on_shared_text(const std::string& device_id, const std::string& text) {
  if (text.empty()) return;
  // Shared text is recorded as if it had come in a clipboard packet, so the card shows it too.
  model_.on_packet(device_id, kClipboard, {{"content", text}}, Clock::now());
  put_on_pc(device_id, text);
}

}  // namespace halcyra::features
