// Text message conversations mirrored from the phones, and sending through them.
// A conversation is the phone's thread (its thread_id), so a group conversation is one
// conversation with all its participants, and a reply goes to all of them. Long threads come
// from the phone in pages; pictures come as thumbnails, the full picture on request.
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "contact_book.h"
#include "feature_support.h"
#include "phone_port.h"
#include "sms_message.h"

namespace halcyra::features {

class SmsModel {
 public:
  static constexpr const char* kMessagesPacket = "kdeconnect.sms.messages";
  static constexpr const char* kSendPacket = "kdeconnect.sms.request";
  static constexpr const char* kListPacket = "kdeconnect.sms.request_conversations";
  static constexpr const char* kThreadPacket = "kdeconnect.sms.request_conversation";
  static constexpr const char* kAskAttachmentPacket = "kdeconnect.sms.request_attachment";
  static constexpr const char* kAttachmentPacket = "kdeconnect.sms.attachment_file";
  // Messages per request of a thread: one page stays far below the link's line limit.
  static constexpr std::size_t kPageSize = 100;
  static constexpr std::size_t kMessagesPerThread = 10000;
  static constexpr std::size_t kThreads = 1000;
  // A phone decides how long what it sends is: bodies are cut (between characters, with "…"),
  // and a message whose address or id is longer than these is ignored (they cannot be cut).
  static constexpr std::size_t kMaxBodyChars = sms_limits::kBodyChars;
  static constexpr std::size_t kMaxAddressBytes = sms_limits::kAddressBytes;
  static constexpr std::size_t kMaxIdBytes = sms_limits::kIdBytes;
  // What all kept messages may take together; beyond it the biggest thread loses its oldest.
  static constexpr std::size_t kStoredBytes = 256u * 1024 * 1024;
  // Messages one thread answer shows at most.
  static constexpr std::size_t kShownMessages = 2000;
  static constexpr std::uint64_t kAttachmentBytes = 64u * 1024 * 1024;

  explicit SmsModel(PhonePort& port);

  // kdeconnect.sms.messages from a phone, and its contacts (ContactBook's packets).
  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body,
                 Clock::time_point now);

  Answer conversations() const;
  // Opening a thread reads it, and asks its phone for its newest page now and then. `id` is a
  // conversation's id; a bare address finds that address's own one-to-one conversation. The
  // newest `limit` messages are shown.
  Answer thread(const std::string& id, std::size_t limit, Clock::time_point now);
  // {"id"}: asks the phone for the page of messages before the oldest one kept.
  Answer older(const nlohmann::json& body, Clock::time_point now);
  // {"id" or "address", "body", "device_id"}: to every participant of the conversation.
  Answer send(const nlohmann::json& body, Clock::time_point now);
  // Asks every connected phone for its conversations and its contacts again.
  Answer refresh(Clock::time_point now);
  // {"id", "message_id", "part_id"}: asks the phone for a picture's full file.
  Answer request_attachment(const nlohmann::json& body, Clock::time_point now);
  // A kdeconnect.sms.attachment_file: the name to save it under when it answers our request
  // and its size is announced and allowed; nothing when it is to be refused.
  std::optional<std::string> attachment_offered(const std::string& device_id,
                                                const nlohmann::json& body,
                                                std::optional<std::int64_t> payload_size);
  // The end of a file attachment_offered admitted: where it was saved, or why not.
  void attachment_done(const std::string& device_id, const std::string& file_name,
                       const std::optional<std::filesystem::path>& saved, const std::string& error);
  // An unpaired phone's messages and contacts go with it.
  void forget(const std::string& device_id);

 private:
  struct Thread {
    std::string key;
    std::string device_id;
    std::int64_t phone_thread_id = -1;
    std::vector<std::string> addresses;  // the other participants, in the order first seen
    std::vector<SmsMessage> messages;    // by date, oldest first
    std::size_t bytes = 0;
    std::int64_t asked_ms = 0;
    // The page of older messages asked for: from which date, and when; none when 0.
    std::int64_t older_from_ms = 0;
    std::int64_t older_asked_ms = 0;
    bool older_done = false;  // the phone has nothing older
  };
  struct PendingAttachment {
    std::string thread_key, message_id;
    std::int64_t part_id = -1;
  };
  // Adds or replaces; false when the message was known already.
  bool add_message(Thread& thread, SmsMessage message);
  void take_page_answer(const std::string& device_id, const std::vector<SmsMessage>& page,
                        std::size_t added_to_pending);
  void trim();
  Thread* find_thread(const std::string& id);
  Thread& thread_for(const SmsMessage& message);
  nlohmann::json participants(const Thread& thread) const;
  std::string display_name(const Thread& thread) const;
  // Asks a phone for its contacts, at most once per kContactsAskIntervalMs unless `always`.
  void ask_contacts(const std::string& device_id, Clock::time_point now, bool always);

  PhonePort& port_;
  mutable std::mutex mutex_;
  std::map<std::string, Thread> threads_;  // by key: device id and the phone's thread id
  std::size_t bytes_ = 0;
  std::uint64_t local_counter_ = 0;
  ContactBook contacts_;
  std::map<std::string, std::int64_t> contacts_asked_ms_;  // by device id
  // By device id, then the file name the phone will give the picture (its unique identifier).
  std::map<std::string, std::map<std::string, PendingAttachment>> pending_attachments_;
};

}  // namespace halcyra::features
