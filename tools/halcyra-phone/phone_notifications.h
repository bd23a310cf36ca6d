#pragma once
// The phone's notifications as the Android app shares them: posted, cancelled, resent on
// request, dismissed and answered from the desktop.
//
//   notify JSON             posts (or updates) a notification: the packet body, "id" required
//   notify-grown BYTES JSON as notify, with each text member but "id" repeated to at least BYTES
//                           bytes: a notification of megabytes, which a command line cannot carry
//   cancel-notification ID  the notification went away on the phone
// Events: "notification-dismissed ID", "notification-reply REPLY_ID MESSAGE",
// "notification-action ID ACTION".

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
};

}  // namespace halcyra::phone
