#include "sms_message.h"

#include <algorithm>

#include "feature_support.h"

namespace halcyra::features {

namespace {

// Android message types: 2 sent, 4 outbox, 5 failed, 6 queued are ours; the rest came in.
bool is_outgoing_type(std::int64_t type) {
  return type == 2 || type == 4 || type == 5 || type == 6;
}

std::string bounded(std::string text, std::size_t limit) {
  if (text.size() > limit) text = valid_utf8(text.substr(0, limit));
  return text;
}

bool starts_with(const std::string& data, std::string_view magic) {
  return data.size() >= magic.size() && std::string_view(data).substr(0, magic.size()) == magic;
}

}  // namespace

std::size_t SmsMessage::bytes() const {
  std::size_t n = sizeof(SmsMessage) + id.size() + body.size();
  for (const auto& a : addresses) n += a.size() + sizeof(std::string);
  for (const auto& a : attachments)
    n += sizeof(SmsAttachment) + a.thumbnail.size() + a.mime_type.size() +
         a.unique_identifier.size();
  return n;
}

const char* SmsMessage::status() const {
  if (type == 5) return "failed";
  if (local || type == 4 || type == 6) return "sending";
  return out ? "sent" : "received";
}

std::string thumbnail_data_url(const std::string& encoded) {
  // Android writes base64 in lines of 76 characters; the line breaks are no part of the data.
  std::string compact;
  compact.reserve(encoded.size());
  for (char c : encoded)
    if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  if (compact.empty() || compact.size() > (sms_limits::kThumbnailBytes / 3 + 1) * 4) return {};
  auto data = base64_decode(compact);
  if (!data || data->empty() || data->size() > sms_limits::kThumbnailBytes) return {};
  // The picture's own first bytes say what it is, whatever the packet claims.
  const char* type = nullptr;
  if (starts_with(*data, "\xFF\xD8\xFF")) type = "image/jpeg";
  if (starts_with(*data, "\x89PNG\r\n\x1A\n")) type = "image/png";
  if (!type) return {};
  return std::string("data:") + type + ";base64," + compact;
}

std::optional<SmsMessage> read_sms_message(const std::string& device_id, const nlohmann::json& m,
                                           std::int64_t now_ms) {
  if (!m.is_object()) return std::nullopt;
  PacketFields fields(m);
  SmsMessage msg;
  if (const auto* list = fields.array("addresses")) {
    for (const auto& a : *list) {
      auto key = phone_key(a, "address", sms_limits::kAddressBytes);
      if (!key) return std::nullopt;
      std::string address = std::move(*key);
      if (address.empty() ||
          std::find(msg.addresses.begin(), msg.addresses.end(), address) != msg.addresses.end())
        continue;
      msg.addresses.push_back(std::move(address));
      if (msg.addresses.size() == sms_limits::kAddresses) break;
    }
  }
  if (msg.addresses.empty()) return std::nullopt;
  msg.device_id = device_id;
  auto number = fields.integer("_id");
  auto key = number ? std::optional<std::string>(std::to_string(*number))
                    : phone_key(m, "_id", sms_limits::kIdBytes);
  if (!key) return std::nullopt;
  // Without an id the date stands in. Built in a string of its own: GCC 12 at -O3 misreads
  // a literal assigned into a string that may have been moved into as an overlapping copy.
  msg.id = key->empty() ? std::string(1, 'd').append(std::to_string(fields.integer_or("date", 0)))
                        : std::move(*key);
  msg.body = phone_text(m, "body", sms_limits::kBodyChars);
  msg.date_ms = fields.integer("date").value_or(now_ms);
  msg.type = fields.integer_or("type", 1);
  msg.out = is_outgoing_type(msg.type);
  msg.sub_id = fields.integer_or("sub_id", -1);
  msg.thread_id = fields.integer_or("thread_id", -1);
  msg.multi_target = (fields.integer_or("event", 1) & kSmsEventMultiTarget) != 0;
  auto read = fields.integer("read");
  msg.read = msg.out || (read ? *read != 0 : fields.boolean_or("read", false));
  if (const auto* list = fields.array("attachments")) {
    for (const auto& a : *list) {
      if (msg.attachments.size() == sms_limits::kAttachments) break;
      PacketFields part(a);
      SmsAttachment att;
      att.part_id = part.integer_or("part_id", -1);
      att.mime_type = bounded(part.text_or("mime_type"), 128);
      // Sent back to ask for the full picture, so it cannot be cut.
      auto uid = phone_key(a, "unique_identifier", sms_limits::kIdBytes);
      if (!uid) continue;
      att.unique_identifier = std::move(*uid);
      if (auto thumb = part.string("encoded_thumbnail")) att.thumbnail = thumbnail_data_url(*thumb);
      if (att.part_id < 0 && att.unique_identifier.empty() && att.thumbnail.empty()) continue;
      msg.attachments.push_back(std::move(att));
    }
  }
  return msg;
}

}  // namespace halcyra::features
