// SmsModel's pictures: a message's full picture is asked for on request and arrives as a file
// (kdeconnect.sms.attachment_file with a payload), saved like any file the phone shares.
#include "sms_model.h"

namespace halcyra::features {

namespace {
constexpr std::size_t kPendingAttachments = 64;  // per phone
}

// Finds the picture, notes it as pending and marks it requested under the lock, then asks the
// phone with the lock released. What the request needs is copied out first, since the thread and
// attachment pointers hold only under the lock.
Answer SmsModel::request_attachment(const nlohmann::json& body, Clock::time_point /*now*/) {
  Answer error;
  auto id = text_field(body, "id", error);
  if (!id) return error;
  auto message_id = text_field(body, "message_id", error);
  if (!message_id) return error;
  auto part = number_field(body, "part_id", error);
  if (!part) return error;
  std::string device;
  nlohmann::json request;
  {
    std::lock_guard lock(mutex_);
    Thread* t = find_thread(*id);
    if (!t) return core::not_found("No such conversation.");
    SmsAttachment* found = nullptr;
    for (auto& m : t->messages)
      if (m.id == *message_id && !m.local)
        for (auto& a : m.attachments)
          if (static_cast<double>(a.part_id) == *part) found = &a;
    // Without an identifier the arriving file could not be matched, as it comes under that name.
    if (!found || found->unique_identifier.empty())
      return core::not_found("No such picture in this conversation.");
    auto& pending = pending_attachments_[t->device_id];
    // With 64 pending, a new picture is refused, but asking again for one already pending still
    // goes through.
    if (!pending.count(found->unique_identifier) && pending.size() >= kPendingAttachments)
      return core::conflict("Too many pictures are being fetched; try again later.");
    pending[found->unique_identifier] = {t->key, *message_id, found->part_id};
    found->state = "requested";
    found->error.clear();
    device = t->device_id;
    request = {{"part_id", found->part_id}, {"unique_identifier", found->unique_identifier}};
  }
  auto phone = usable_phone(port_, device, kAskAttachmentPacket, "sending pictures");
  if (auto* a = std::get_if<Answer>(&phone)) {
    // Takes back the pending entry and turns "requested" into "failed". It locks mutex_ itself, so
    // it has to be called outside the block above.
    attachment_done(device, request["unique_identifier"], std::nullopt, a->error().detail);
    return *a;
  }
  port_.send_packet(device, kAskAttachmentPacket, request);
  return Answer::ok({{"requested", true}});
}

std::optional<std::string> SmsModel::attachment_offered(const std::string& device_id,
                                                        const nlohmann::json& body,
                                                        std::optional<std::int64_t> payload_size) {
  auto name = PacketFields(body).string("filename");
  if (!name) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    auto device = pending_attachments_.find(device_id);
    // Only a picture we asked for: a phone cannot fill the download folder unasked this way.
    if (device == pending_attachments_.end() || !device->second.count(*name)) return std::nullopt;
  }
  // An offer with a missing, zero, negative or too large size ends the request: the entry is
  // removed, and a second offer is ignored unless the picture is asked for again.
  if (!payload_size || *payload_size <= 0 ||
      static_cast<std::uint64_t>(*payload_size) > kAttachmentBytes) {
    attachment_done(device_id, *name, std::nullopt,
                    "The picture is larger than " +
                        std::to_string(kAttachmentBytes / (1024 * 1024)) + " MB or of no size.");
    return std::nullopt;
  }
  // The entry stays pending; attachment_done() must be given this same name to find it.
  return name;
}

void SmsModel::attachment_done(const std::string& device_id, const std::string& file_name,
                               const std::optional<std::filesystem::path>& saved,
                               const std::string& error) {
  std::lock_guard lock(mutex_);
  auto device = pending_attachments_.find(device_id);
  if (device == pending_attachments_.end()) return;
  auto it = device->second.find(file_name);
  if (it == device->second.end()) return;
  // Copied because the erase destroys the entry. Erasing before the thread is looked up frees the
  // slot even when the conversation is gone, and makes a repeated call do nothing.
  PendingAttachment pending = it->second;
  device->second.erase(it);
  auto t = threads_.find(pending.thread_key);
  if (t == threads_.end()) return;
  for (auto& m : t->second.messages) {
    if (m.id != pending.message_id || m.local) continue;
    for (auto& a : m.attachments) {
      if (a.part_id != pending.part_id) continue;
      // The three fields are set together, so a retry that succeeds leaves no old error behind.
      // Only the file's name is kept, without its directory.
      a.state = saved ? "saved" : "failed";
      a.saved_name = saved ? saved->filename().string() : std::string();
      a.error = saved ? std::string() : error;
    }
  }
}

}  // namespace halcyra::features
