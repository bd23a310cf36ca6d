#pragma once
// One protocol packet: a JSON object on one line. Parsing is lenient in what
// peers really send (ids as strings or numbers) and strict in shape, size and
// nesting. Body members are read with PacketFields (common/packet_fields.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyra::link {

inline constexpr std::size_t kMaxIdentityLine = 8 * 1024;
inline constexpr std::size_t kMaxPacketLine = 32 * 1024 * 1024;

struct Packet {
  std::string type;
  nlohmann::json body = nlohmann::json::object();
  // Bytes of an attached payload; absent or 0 = none, -1 = unknown length.
  std::optional<std::int64_t> payload_size;
  nlohmann::json payload_transfer_info;  // object when payload_size is set

  static Packet make(std::string type, nlohmann::json body = nlohmann::json::object());
};

struct ParseResult {
  std::optional<Packet> packet;
  std::string error;  // set when packet is empty
};

// `line` is one line without its terminating newline (a trailing '\r' is tolerated).
ParseResult parse_packet(std::string_view line, std::size_t max_size = kMaxPacketLine);

// Compact JSON, newline-terminated, with a numeric id (ms since the epoch).
std::string serialize_packet(const Packet& packet);

bool is_valid_packet_type(std::string_view type);

}  // namespace halcyra::link
