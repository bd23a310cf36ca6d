/*
 * Holds the packet parser and serialiser to each other. Bad lines come from a table and must each
 * yield an error text in place of a packet, while good lines are checked for the type, body and
 * payload fields they carry. One test sends a made packet through serialize_packet and back
 * through parse_packet, so the two must agree on the format. The last one reads body members with
 * PacketFields after a real parse.
 */
#include "packet.h"

#include <gtest/gtest.h>

#include "common/packet_fields.h"

namespace halcyra::link {
namespace {

struct BadLine {
  const char* name;
  std::string line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

class PacketRefusal : public ::testing::TestWithParam<BadLine> {};

// Checks both halves of a refusal: no packet, and an error text that is not empty, since a caller
// has nothing else to report. The case name goes into each failure message, because some of the
// lines hold unprintable bytes.
TEST_P(PacketRefusal, IsRefusedWithAReason) {
  ParseResult r = parse_packet(GetParam().line, GetParam().line.size() > 200 ? 4096 : 64);
  EXPECT_FALSE(r.packet) << GetParam().name;
  EXPECT_FALSE(r.error.empty()) << GetParam().name;
}

// The line for the size bound is otherwise well formed, so only its length can get it refused: 39
// bytes of opening, 80 of text and 3 of closing make 122, against a bound of 64.
INSTANTIATE_TEST_SUITE_P(
    Lines, PacketRefusal,
    ::testing::Values(
        BadLine{"garbage", "\x01\x02 not json"},
        BadLine{"truncated", R"({"id":1,"type":"kdeconnect.ping","bo)"},
        BadLine{"array", R"([1,2,3])"}, BadLine{"no type", R"({"id":1,"body":{}})"},
        BadLine{"type not a string", R"({"type":5,"body":{}})"},
        BadLine{"foreign type", R"({"type":"other.ping","body":{}})"},
        BadLine{"type with capitals", R"({"type":"kdeconnect.Ping"})"},
        BadLine{"type ending in a dot", R"({"type":"kdeconnect.ping."})"},
        BadLine{"body not an object", R"({"type":"kdeconnect.ping","body":[]})"},
        BadLine{"payload without info", R"({"type":"kdeconnect.ping","payloadSize":5})"},
        BadLine{"over the size bound", std::string(R"({"type":"kdeconnect.ping","body":{"m":")") +
                                           std::string(80, 'x') + "\"}}"},
        BadLine{"invalid UTF-8", "{\"type\":\"kdeconnect.ping\",\"body\":{\"m\":\"\xff\"}}"},
        BadLine{"nested too deeply", std::string(R"({"type":"kdeconnect.ping","body":{"m":)") +
                                         std::string(70, '[') + std::string(70, ']') + "}}"}),
    [](const auto& info) {
      // GoogleTest wants plain identifiers for its generated test names, so "invalid UTF-8"
      // becomes "invalid_UTF_8". Two case names that differ only in punctuation would end up the
      // same and be rejected as duplicates.
      std::string n = info.param.name;
      for (auto& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// The last line has neither id nor body. Both may be absent, and the body must still come out as
// an object, so that readers need no check of their own.
TEST(Packet, AcceptsTheIdAsStringOrNumberAndTrailingCarriageReturn) {
  for (const char* line : {R"({"id":"1797334864492","type":"kdeconnect.ping","body":{}})",
                           R"({"id":1797334864492,"type":"kdeconnect.ping","body":{}})",
                           R"({"type":"kdeconnect.ping"})"
                           "\r"}) {
    ParseResult r = parse_packet(line);
    ASSERT_TRUE(r.packet) << line << ": " << r.error;
    EXPECT_EQ(r.packet->type, "kdeconnect.ping");
    EXPECT_TRUE(r.packet->body.is_object());
  }
}

TEST(Packet, SerialisesOneCompactLineWithANumericId) {
  Packet p = Packet::make("kdeconnect.pair", {{"pair", true}});
  std::string line = serialize_packet(p);
  ASSERT_EQ(line.back(), '\n');
  // The first newline found must also be the last character; one inside the JSON would split the
  // packet in two for a peer that reads by lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto j = nlohmann::json::parse(line);
  EXPECT_TRUE(j["id"].is_number_integer());
  EXPECT_EQ(j["body"]["pair"], true);
  EXPECT_FALSE(j.contains("payloadSize"));
  // parse_packet takes a line without its newline, so it is cut off first.
  ParseResult back = parse_packet(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back.packet);
  EXPECT_EQ(back.packet->body, p.body);
}

// A size of -1 (unknown length) must survive as a value of its own and not turn into an absent
// size.
TEST(Packet, KeepsPayloadFields) {
  ParseResult r = parse_packet(
      R"({"type":"kdeconnect.share.request","body":{},"payloadSize":-1,"payloadTransferInfo":{"port":1739}})");
  ASSERT_TRUE(r.packet) << r.error;
  EXPECT_EQ(r.packet->payload_size, -1);
  EXPECT_EQ(r.packet->payload_transfer_info["port"], 1739);
}

// Comparing with the optional keeps a real false apart from an unreadable member: "c" gives false,
// "e" gives nothing. Numbers are taken as 42, "42" or 42.0, but "4x" is not cut down to 4 and true
// does not count as 1.
TEST(Packet, LenientReaders) {
  ParseResult r = parse_packet(
      R"({"type":"kdeconnect.ping","body":{"a":true,"b":"true","c":"false","d":1,"e":"x","n":"42","m":42,"f":42.0,"g":"4x"}})");
  ASSERT_TRUE(r.packet) << r.error;
  PacketFields body(r.packet->body);
  EXPECT_EQ(body.boolean("a"), true);
  EXPECT_EQ(body.boolean("b"), true);
  EXPECT_EQ(body.boolean("c"), false);
  EXPECT_EQ(body.boolean("d"), true);
  EXPECT_EQ(body.boolean("e"), std::nullopt);
  EXPECT_EQ(body.boolean("missing"), std::nullopt);
  EXPECT_EQ(body.integer("n"), 42);
  EXPECT_EQ(body.integer("m"), 42);
  EXPECT_EQ(body.integer("f"), 42);
  EXPECT_EQ(body.integer("g"), std::nullopt);
  EXPECT_EQ(body.integer("a"), std::nullopt);
}

}  // namespace
}  // namespace halcyra::link
