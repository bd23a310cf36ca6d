// One text message as a phone reports it (a member of kdeconnect.sms.messages' "messages"),
// read into what the conversations keep. Everything is bounded here: the number of addresses
// and pictures per message, the text's length, a thumbnail's size, and a thumbnail is kept only
// when it really is a JPEG or PNG picture, so the page can show it as data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra::features {

struct SmsAttachment {
  std::int64_t part_id = -1;
  std::string mime_type;
  std::string unique_identifier;
  std::string thumbnail;  // a data: URL of the picture, or empty
  // The full picture: "" not asked for, "requested", "saved" (as saved_name), "failed".
  std::string state;
  std::string saved_name;
  std::string error;
};

struct SmsMessage {
  std::string id;
  std::string device_id;
  std::string body;
  std::int64_t date_ms = 0;
  std::int64_t type = 1;  // Android's message type
  bool out = false;
  bool read = true;
  bool local = false;        // our own echo of a send, until the phone reports the real message
  std::int64_t sub_id = -1;  // the SIM it went through, when the phone says
  std::int64_t thread_id = -1;
  bool multi_target = false;  // the phone marks group messages with the event's second bit
  // Incoming: the sender first, then the other participants; outgoing: the recipients.
  std::vector<std::string> addresses;
  std::vector<SmsAttachment> attachments;

  // Memory the message takes, roughly, for the conversations' budget.
  std::size_t bytes() const;
  // "received", "sent", "sending" (outbox, queued, or our echo) or "failed".
  const char* status() const;
};

namespace sms_limits {
inline constexpr std::size_t kAddresses = 64;
// Addresses and ids go back to the phone as they came, so they cannot be cut: a message with a
// longer one is ignored. Bodies are cut between characters, with "…".
inline constexpr std::size_t kAddressBytes = 256;
inline constexpr std::size_t kIdBytes = 256;
inline constexpr std::size_t kAttachments = 16;
inline constexpr std::size_t kBodyChars = 16384;
inline constexpr std::size_t kThumbnailBytes = 128 * 1024;  // decoded
}  // namespace sms_limits

// Android's event bits.
inline constexpr std::int64_t kSmsEventMultiTarget = 2;

// The message, or nothing when it names no address. `now_ms` stands in for a missing date.
std::optional<SmsMessage> read_sms_message(const std::string& device_id,
                                           const nlohmann::json& message, std::int64_t now_ms);

// A thumbnail as the phone encodes it (base64, with line breaks) as a data: URL, or empty when
// it is not a JPEG or PNG picture of at most sms_limits::kThumbnailBytes.
std::string thumbnail_data_url(const std::string& encoded);

}  // namespace halcyra::features
