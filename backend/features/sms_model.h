// Text message conversations mirrored from the phones, and sending through them.
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "contact_book.h"
#include "feature_support.h"
#include "phone_port.h"

namespace halcyra::features {

class SmsModel {
 public:
  static constexpr const char* kSendPacket = "kdeconnect.sms.request";
  static constexpr const char* kListPacket = "kdeconnect.sms.request_conversations";
  static constexpr const char* kThreadPacket = "kdeconnect.sms.request_conversation";
  static constexpr std::size_t kMessagesPerThread = 500;
  static constexpr std::size_t kThreads = 1000;
  // A phone decides how long what it sends is: bodies are cut (between characters, with "…"),
  // and a message whose address or id is longer than these is ignored (they cannot be cut).
  static constexpr std::size_t kMaxBodyChars = 16384;
  static constexpr std::size_t kMaxAddressBytes = 256;
  static constexpr std::size_t kMaxIdBytes = 256;

  explicit SmsModel(PhonePort& port);

  // kdeconnect.sms.messages from a phone, and its contacts (ContactBook's packets).
  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body,
                 Clock::time_point now);

  Answer conversations() const;
  // Opening a thread reads it, and asks its phone for the full thread now and then.
  Answer thread(const std::string& address, Clock::time_point now);
  Answer send(const nlohmann::json& body, Clock::time_point now);
  // Asks every connected phone for its conversations and its contacts again.
  Answer refresh(Clock::time_point now);
  // An unpaired phone's messages and contacts go with it.
  void forget(const std::string& device_id);

 private:
  struct Message {
    std::string id;
    std::string device_id;
    std::string body;
    std::int64_t date_ms = 0;
    bool out = false;
    bool read = true;
    bool local = false;        // our own echo of a send, until the phone reports the real message
    std::int64_t sub_id = -1;  // the SIM it went through, when the phone says
  };
  struct Thread {
    std::string address;
    std::string device_id;
    std::int64_t phone_thread_id = -1;
    std::vector<Message> messages;  // by date, oldest first
    std::int64_t asked_ms = 0;
  };
  void add_message(Thread& thread, Message message);
  void trim_threads();
  // Asks a phone for its contacts, at most once per kContactsAskIntervalMs unless `always`.
  void ask_contacts(const std::string& device_id, Clock::time_point now, bool always);

  PhonePort& port_;
  mutable std::mutex mutex_;
  std::map<std::string, Thread> threads_;  // by address
  std::uint64_t local_counter_ = 0;
  ContactBook contacts_;
  std::map<std::string, std::int64_t> contacts_asked_ms_;  // by device id
};

}  // namespace halcyra::features
