// Notifications mirrored from the phones: listing, replying, dismissing and clearing.
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feature_support.h"
#include "phone_port.h"

namespace halcyra::features {

class NotificationsModel {
 public:
  static constexpr const char* kRequestPacket = "kdeconnect.notification.request";
  static constexpr const char* kReplyPacket = "kdeconnect.notification.reply";
  // A phone decides how many notifications it sends and how long they are; what is kept of them
  // is bounded, per phone and in all, so that a phone gone bad costs little memory and the
  // page's list stays small. The oldest go first.
  static constexpr std::size_t kLimit = 500;
  static constexpr std::size_t kMaxBytes = 1u << 20;
  static constexpr std::size_t kLimitPerDevice = 200;
  static constexpr std::size_t kMaxBytesPerDevice = 256u << 10;
  // What a notification shows, in characters: texts are cut to these (with "…"), between
  // characters, after what does not show (controls, bidirectional overrides ...) is taken out.
  static constexpr std::size_t kMaxLabelChars = 256;  // app name, title
  static constexpr std::size_t kMaxTextChars = 4096;
  // Ids are sent back to the phone as they came, so they cannot be cut: a notification with a
  // longer id is ignored, a longer reply id makes it one that cannot be answered.
  static constexpr std::size_t kMaxIdBytes = 512;

  explicit NotificationsModel(PhonePort& port);

  // kdeconnect.notification from a phone.
  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body,
                 Clock::time_point now);
  // An unpaired phone's notifications go with it.
  void forget(const std::string& device_id);
  Answer list() const;
  Answer dismiss(const nlohmann::json& body);
  Answer reply(const nlohmann::json& body);
  Answer clear();

 private:
  struct Entry {
    std::string key;  // "{device_id}:{phone's id}", unique across phones
    std::string device_id;
    std::string phone_id;
    std::string app_name;
    std::string title;
    std::string text;
    std::string reply_id;
    bool clearable = true;
    std::int64_t posted_ms = 0;
    std::size_t bytes = 0;  // what it holds, roughly
  };
  void tell_phone_dismissed(const std::vector<Entry>& gone);
  // Drops the oldest entries of `device_id`, then the oldest of all, until within the limits.
  void trim(const std::string& device_id);

  PhonePort& port_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // newest first
};

}  // namespace halcyra::features
