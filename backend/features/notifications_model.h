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
  static constexpr std::size_t kLimit = 500;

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
  };
  void tell_phone_dismissed(const std::vector<Entry>& gone);

  PhonePort& port_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // newest first
};

}  // namespace halcyra::features
