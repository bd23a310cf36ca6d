/*
 * Checks which request packets go out on first contact, in which order and with what body, against
 * a recording port. Each phone in the table is expected to get just the types it accepts, and none
 * if it is offline or unknown.
 */
#include "first_sync.h"

#include <gtest/gtest.h>

#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

TEST(FirstSync, AsksForWhatThePageShowsOnlyOfPhonesThatTakeIt) {
  RecordingPhonePort port;
  add_standard_phones(port);
  // Leaves out the battery request, so three packets are expected here where phone1 gets four.
  port.add({"modern",
            "Modern",
            true,
            {"kdeconnect.notification.request", "kdeconnect.sms.request_conversations",
             "kdeconnect.mpris.request"},
            {}});
  struct Case {
    std::string phone;
    std::vector<std::string> types;
  };
  for (const Case& c :
       {Case{"phone1",
             {"kdeconnect.notification.request", "kdeconnect.sms.request_conversations",
              "kdeconnect.mpris.request", "kdeconnect.battery.request"}},
        Case{"modern",
             {"kdeconnect.notification.request", "kdeconnect.sms.request_conversations",
              "kdeconnect.mpris.request"}},
        Case{"phone2", {}},  // offline
        Case{"phone3", {}},  // takes pings only
        Case{"unknown", {}}}) {
    SCOPED_TRACE(c.phone);
    // The port is shared by the cases, so packets of the previous phone must go first.
    port.sent.clear();
    EXPECT_EQ(request_first_sync(port, c.phone), static_cast<int>(c.types.size()));
    std::vector<std::string> types;
    for (const auto& s : port.sent) types.push_back(s.type);
    EXPECT_EQ(types, c.types);
  }
  port.sent.clear();
  request_first_sync(port, "phone1");
  // The indexes follow the sending order: 0 is the notification request, 2 the media player
  // request.
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"request", true}}));
  EXPECT_EQ(port.sent[2].body, (nlohmann::json{{"requestPlayerList", true}}));
}

}  // namespace
}  // namespace halcyra::features
