/*
 * Checks the conversion between an identity packet and an Identity in both directions. Every case
 * starts from the complete body that good_body builds, so it differs from an acceptable packet
 * only in the fields it changes. The parameterised suite applies one Mutation per case and expects
 * no identity back, while the plain tests cover values that are cleaned, converted or replaced
 * instead of refused.
 */
#include "identity.h"

#include <gtest/gtest.h>

namespace halcyra::link {
namespace {

nlohmann::json good_body() {
  // 32 hex digits; the short_id and id_with_slash cases below break the length and the character
  // set separately.
  return {{"deviceId", "0123456789abcdef0123456789abcdef"},
          {"deviceName", "Pixel (8)"},
          {"deviceType", "phone"},
          {"protocolVersion", 8},
          {"incomingCapabilities", {"kdeconnect.findmyphone.request"}},
          {"outgoingCapabilities", {"kdeconnect.battery"}}};
}

TEST(Identity, RoundTripsAndSanitisesTheName) {
  IdentityResult r = identity_from_packet(Packet::make("kdeconnect.identity", good_body()));
  // Stops the test here on failure, because the lines below dereference the optional.
  ASSERT_TRUE(r.identity) << r.error;
  EXPECT_EQ(r.identity->device_name, "Pixel 8");
  EXPECT_EQ(r.identity->protocol_version, 8);
  EXPECT_TRUE(r.identity->accepts("kdeconnect.findmyphone.request"));
  EXPECT_FALSE(r.identity->accepts("kdeconnect.ping"));
  Packet again = r.identity->to_packet();
  EXPECT_EQ(again.body["deviceId"], good_body()["deviceId"]);
  // The body carried no port, so an absent port must stay absent when written back.
  EXPECT_FALSE(again.body.contains("tcpPort"));
}

struct Mutation {
  const char* name;
  const char* key;
  nlohmann::json value;  // null removes the key
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Mutation& c, std::ostream* os) { *os << c.name; }

class IdentityRefusal : public ::testing::TestWithParam<Mutation> {};

TEST_P(IdentityRefusal, IsRefused) {
  auto body = good_body();
  if (GetParam().value.is_null()) {
    body.erase(GetParam().key);
  } else {
    // Inserts the key when good_body lacks it, which is how the tcpPort case gets its port.
    body[GetParam().key] = GetParam().value;
  }
  IdentityResult r = identity_from_packet(Packet::make("kdeconnect.identity", body));
  EXPECT_FALSE(r.identity) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, IdentityRefusal,
    ::testing::Values(Mutation{"no_id", "deviceId", nullptr},
                      Mutation{"short_id", "deviceId", "abc"},
                      Mutation{"id_with_slash", "deviceId", "0123456789abcdef0123456789abcde/"},
                      Mutation{"no_name", "deviceName", nullptr},
                      Mutation{"name_all_refused", "deviceName", "()[]<>"},
                      Mutation{"name_not_text", "deviceName", 5},
                      Mutation{"no_version", "protocolVersion", nullptr},
                      Mutation{"version_text", "protocolVersion", "eight"},
                      Mutation{"caps_not_list", "incomingCapabilities", "kdeconnect.ping"},
                      Mutation{"port_out_of_range", "tcpPort", 80}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Identity, AcceptsNumericStringsAndUnknownTypes) {
  auto body = good_body();
  // Numbers sent as text are accepted if they parse, unlike "eight" in the version_text case.
  body["protocolVersion"] = "7";
  body["targetProtocolVersion"] = "8";
  body["deviceType"] = "toaster";
  IdentityResult r = identity_from_packet(Packet::make("kdeconnect.identity", body));
  ASSERT_TRUE(r.identity) << r.error;
  EXPECT_EQ(r.identity->protocol_version, 7);
  EXPECT_EQ(r.identity->target_protocol_version, 8);
  EXPECT_EQ(r.identity->device_type, "unknown");
}

}  // namespace
}  // namespace halcyra::link
