#pragma once
// Calls on the phone as the Android app reports them, and the ringer muted from the desktop.
// With `with_call_control` the phone also takes Halcyra's call control extension and acts on it
// as a phone app with that extension would: answering starts the talk, declining or ending
// hangs up.
//
//   call ringing|talking NUMBER [NAME...]   the call's new state
//   call idle                               the call ended (the last event again, cancelled)
//   call-fixture FIXTURE                    a call event from a packet of
//                                           tests/fixtures/phone_packets (with its caller's
//                                           phoneThumbnail, sent again with the call's events)
// Events: "ringer-muted", "call-control ACTION".

#include <optional>

#include "phone_feature.h"

namespace halcyra::phone {

class PhoneTelephony : public PhoneFeature {
 public:
  PhoneTelephony(PhoneLinkSide link, bool with_call_control)
      : link_(std::move(link)), call_control_(with_call_control) {}
  std::vector<std::string> incoming() const override;
  std::vector<std::string> outgoing() const override;
  bool on_packet(const std::string& type, const nlohmann::json& body) override;
  bool command(const std::vector<std::string>& words, const std::string& rest,
               std::string& error) override;

 private:
  bool report(const std::string& event, bool cancel);

  PhoneLinkSide link_;
  bool call_control_;
  std::string number_, name_;
  std::string photo_;  // phoneThumbnail, base64 as the app writes it; empty: none
  std::optional<std::string> last_event_;
};

}  // namespace halcyra::phone
