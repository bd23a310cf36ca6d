#pragma once
// The phone's text messages and contacts as the Android app shares them: conversations on
// request (one packet per thread with its newest message), a whole thread on request, texts
// sent for the desktop, and the address book as vCards.
//
//   sms-message JSON   a message arrives or is stored (the message object of
//                      kdeconnect.sms.messages); it is pushed to the desktop as the app's
//                      database observer does
//   contact UID NUMBER NAME...   an address book entry, sent as the stock app does: vCard 2.1,
//                      a name beyond ASCII QUOTED-PRINTABLE in UTF-8
// Events: "sms-send <request body>" for each text the desktop asks us to send.

#include <cstdint>
#include <map>
#include <vector>

#include "phone_feature.h"

namespace halcyra::phone {

class PhoneSms : public PhoneFeature {
 public:
  explicit PhoneSms(PhoneLinkSide link) : link_(std::move(link)) {}
  std::vector<std::string> incoming() const override;
  std::vector<std::string> outgoing() const override;
  bool on_packet(const std::string& type, const nlohmann::json& body) override;
  bool command(const std::vector<std::string>& words, const std::string& rest,
               std::string& error) override;

 private:
  bool push(const std::vector<nlohmann::json>& messages);
  std::int64_t thread_for(const std::string& address);

  struct Contact {
    std::string number, name;
  };
  PhoneLinkSide link_;
  std::vector<nlohmann::json> messages_;     // in arrival order
  std::map<std::string, Contact> contacts_;  // by uid
  std::int64_t next_id_ = 1000;
};

}  // namespace halcyra::phone
