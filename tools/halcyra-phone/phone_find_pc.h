#pragma once
// The phone's "find my device" aimed at the desktop: the Android app sends
// kdeconnect.findmyphone.request with an empty body to a desktop that lists it as incoming, and
// the desktop rings. The desktop sends the same type to ring us; that is the phone's own ring
// ("event ring") and listed among its incoming types.
//
//   find-pc    asks the desktop to ring (an error when the desktop does not list the type)

#include "phone_feature.h"

namespace halcyra::phone {

class PhoneFindPc : public PhoneFeature {
 public:
  static constexpr const char* kRequest = "kdeconnect.findmyphone.request";

  explicit PhoneFindPc(PhoneLinkSide link) : link_(std::move(link)) {}
  std::vector<std::string> incoming() const override { return {}; }
  std::vector<std::string> outgoing() const override { return {kRequest}; }
  bool on_packet(const std::string&, const nlohmann::json&) override { return false; }
  bool command(const std::vector<std::string>& words, const std::string& /*rest*/,
               std::string& error) override {
    if (words.empty() || words[0] != "find-pc") return false;
    if (!link_.send(kRequest, nlohmann::json::object()))
      error =
          std::string("not sent: not connected, or ") + kRequest + " is not listed by the desktop";
    return true;
  }

 private:
  PhoneLinkSide link_;
};

}  // namespace halcyra::phone
