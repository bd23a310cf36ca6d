// Notifications mirrored from the phones: listing, replying, dismissing and clearing.
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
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
  static constexpr const char* kActionPacket = "kdeconnect.notification.action";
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
  // A notification's buttons: their titles go back to the phone as they came, so a title that
  // would not show as it is, or is longer than a button shows, is left out.
  static constexpr std::size_t kMaxActions = 8;
  static constexpr std::size_t kMaxActionChars = 64;

  // What a phone's packet did to the list, for those who show it as it happens.
  struct Change {
    enum class Kind { none, posted, removed } kind = Kind::none;
    std::string notification_id;
    nlohmann::json item;  // posted: the notification as list() shows it
    bool silent = false;  // posted: already on the phone before, not news
    std::string icon;     // posted: the icon's name, when the phone named one
  };

  explicit NotificationsModel(PhonePort& port);

  // The icon a notification names: its payloadHash when that is an MD5 in hex (taken lower-case).
  static std::optional<std::string> icon_name_in(const nlohmann::json& body);
  static bool is_icon_name(std::string_view name);

  // kdeconnect.notification from a phone.
  Change on_packet(const std::string& device_id, const std::string& type,
                   const nlohmann::json& body, Clock::time_point now);
  // Which icons are there to show (by name); none are shown without it.
  void set_icon_check(std::function<bool(const std::string&)> check);
  // An unpaired phone's notifications go with it.
  void forget(const std::string& device_id);
  Answer list() const;
  // One notification as list() shows it, while it is listed.
  std::optional<nlohmann::json> shown(const std::string& notification_id) const;
  Answer dismiss(const nlohmann::json& body);
  Answer reply(const nlohmann::json& body);
  // Presses one of the notification's buttons on the phone.
  Answer action(const nlohmann::json& body);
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
    std::string icon;  // the phone's name for it
    std::vector<std::string> actions;
    bool clearable = true;
    std::int64_t posted_ms = 0;
    std::size_t bytes = 0;  // what it holds, roughly
  };
  void tell_phone_dismissed(const std::vector<Entry>& gone);
  nlohmann::json item(const Entry& e) const;
  // The entry with the page's id, copied; not_found in `error` otherwise.
  std::optional<Entry> find(const std::string& id, Answer& error) const;
  // Drops the oldest entries of `device_id`, then the oldest of all, until within the limits.
  void trim(const std::string& device_id);

  PhonePort& port_;
  std::function<bool(const std::string&)> icon_check_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // newest first
};

}  // namespace halcyra::features
