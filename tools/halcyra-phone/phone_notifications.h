#pragma once
// The phone's notifications as the Android app shares them: posted, cancelled, resent on
// request, dismissed and answered from the desktop.
//
//   notify JSON             posts (or updates) a notification: the packet body, "id" required
//   notify-grown BYTES JSON as notify, with each text member but "id" repeated to at least BYTES
//                           bytes: a notification of megabytes, which a command line cannot carry
//   notify-icon FILE JSON   as notify, with the picture in FILE as its icon: "payloadHash" is
//                           the MD5 of its bytes unless JSON names one, and the icon is
//                           attached (as a payload) only when it is not the one this
//                           notification had, as the Android app does
//   cancel-notification ID  the notification went away on the phone
// Events: "notification-dismissed ID", "notification-reply REPLY_ID MESSAGE",
// "notification-action ID ACTION", "notification-icon ID fetched|not-fetched".

#include <map>

#include "phone_feature.h"

namespace halcyra::phone {

class PhoneNotifications : public PhoneFeature {
 public:
  explicit PhoneNotifications(PhoneLinkSide link) : link_(std::move(link)) {}
  std::vector<std::string> incoming() const override;
  std::vector<std::string> outgoing() const override;
  bool on_packet(const std::string& type, const nlohmann::json& body) override;
  bool command(const std::vector<std::string>& words, const std::string& rest,
               std::string& error) override;

 private:
  // Keeps and sends a notification; `error` says why not.
  void post(nlohmann::json body, std::string& error);

  PhoneLinkSide link_;
  std::map<std::string, nlohmann::json> posted_;  // by id
  std::map<std::string, std::string> icon_sent_;  // by id: the name of the icon last attached
};

}  // namespace halcyra::phone
