#pragma once
// The phone's text messages and contacts as the Android app shares them: conversations on
// request (one packet per thread with its newest message), a whole thread on request, texts
// sent for the desktop, and the address book as vCards.
//
//   sms-message JSON   a message arrives or is stored (the message object of
//                      kdeconnect.sms.messages); it is pushed to the desktop as the app's
//                      database observer does
//   sms-fixture NAME   the messages of tests/fixtures/phone_packets/NAME.json, likewise
//   sms-long-thread THREAD COUNT ADDRESS BODY_BYTES   a long thread already on the phone
//   sms-attachment UNIQUE_IDENTIFIER PATH   the full picture of a message's part (else the
//                      thumbnail's bytes are sent)
// A thread is asked for in pages (numberToRequest, rangeStartTimestamp) or whole, as the app
// answers; a picture's full file goes as kdeconnect.sms.attachment_file with a payload.
//   contact UID NUMBER NAME...   an address book entry, sent as the stock app does: vCard 2.1,
//                      a name beyond ASCII QUOTED-PRINTABLE in UTF-8
// Events: "sms-send <request body>" for each text the desktop asks us to send,
// "sms-thread-sent THREAD COUNT" for each thread answer, "payload-sent NAME BYTES" for a picture.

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
  // Stores a message, filling what the app fills, and pushes it; false with `error`.
  bool store(nlohmann::json message, std::string& error);
  void answer_thread(const nlohmann::json& body);
  void answer_attachment(const nlohmann::json& body);
  static std::vector<std::string> participants(const nlohmann::json& message);
  std::int64_t thread_for(const std::vector<std::string>& addresses);

  struct Contact {
    std::string number, name;
  };
  PhoneLinkSide link_;
  std::vector<nlohmann::json> messages_;                 // in arrival order
  std::map<std::string, Contact> contacts_;              // by uid
  std::map<std::string, std::string> attachment_files_;  // by unique identifier: a file path
  std::int64_t next_id_ = 1000;
};

}  // namespace halcyra::phone
