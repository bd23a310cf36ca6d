// libFuzzer entry for the packet parser and the identity checks behind it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/packet_fields.h"
#include "identity.h"
#include "packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  halcyra::link::ParseResult r = halcyra::link::parse_packet(line, halcyra::link::kMaxIdentityLine);
  if (r.packet) {
    (void)halcyra::link::identity_from_packet(*r.packet);
    halcyra::PacketFields fields(r.packet->body);
    (void)fields.boolean("pair");
    (void)fields.integer("timestamp");
    (void)fields.text("content");
    std::string again = halcyra::link::serialize_packet(*r.packet);
    // What we write must parse back.
    again.pop_back();
    if (!halcyra::link::parse_packet(again).packet) __builtin_trap();
  }
  return 0;
}
