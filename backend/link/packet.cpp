/*
 * Converts between JSON lines and Packet values. parse_packet checks size, JSON bounds, type, body
 * and payload fields in that order and returns the first failure as text without a packet.
 * serialize_packet writes one line and takes the type as given, so the type's grammar is enforced
 * on input only.
 */
#include "packet.h"

#include <chrono>

#include "common/bounded_json.h"
#include "common/packet_fields.h"

namespace halcyra::link {

Packet Packet::make(std::string type, nlohmann::json body) {
  Packet p;
  p.type = std::move(type);
  p.body = std::move(body);
  return p;
}

bool is_valid_packet_type(std::string_view type) {
  // kdeconnect(\.[a-z_]+)+
  constexpr std::string_view kPrefix = "kdeconnect";
  if (type.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = type.substr(kPrefix.size());
  if (rest.empty()) return false;
  bool segment_open = false;
  std::size_t segment_len = 0;
  // A dot opens a segment and must not follow an empty one. "kdeconnect.a.b" passes; "kdeconnectx"
  // fails for want of a dot, "kdeconnect..a" at its second dot, and "kdeconnect.a." at the final
  // length test.
  for (char c : rest) {
    if (c == '.') {
      if (segment_open && segment_len == 0) return false;
      segment_open = true;
      segment_len = 0;
    } else if ((c >= 'a' && c <= 'z') || c == '_') {
      if (!segment_open) return false;
      ++segment_len;
    } else {
      return false;
    }
  }
  return segment_len > 0;
}

ParseResult parse_packet(std::string_view line, std::size_t max_size) {
  // Stripped before the size test, so max_size bytes plus a CR still pass.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_size) return {std::nullopt, "packet too large"};
  // Deep nesting is refused here, before anything copies the value (copies recurse).
  auto parsed = parse_bounded_json(line);
  if (!parsed) return {std::nullopt, "not valid JSON, nested too deeply or too many values"};
  nlohmann::json& j = *parsed;
  if (!j.is_object()) return {std::nullopt, "packet is not a JSON object"};
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return {std::nullopt, "packet has no type"};
  if (!is_valid_packet_type(type->get_ref<const std::string&>())) {
    return {std::nullopt, "packet type is malformed"};
  }
  Packet p;
  p.type = type->get<std::string>();
  auto body = j.find("body");
  // A missing or null body leaves the packet's default in place.
  if (body != j.end() && !body->is_null()) {
    if (!body->is_object()) return {std::nullopt, "packet body is not an object"};
    p.body = std::move(*body);
  }
  // The id is deprecated and unread; whatever its type, it is ignored.
  if (j.contains("payloadSize")) {
    auto size = PacketFields(j).integer("payloadSize");
    if (!size || *size < -1) return {std::nullopt, "payloadSize is not a valid size"};
    // Size 0 counts as no payload and leaves both fields unset; -1 or 500 is kept and needs the
    // transfer info object.
    if (*size != 0) {
      p.payload_size = *size;
      auto info = j.find("payloadTransferInfo");
      if (info == j.end() || !info->is_object()) {
        return {std::nullopt, "payloadTransferInfo missing for a payload"};
      }
      p.payload_transfer_info = std::move(*info);
    }
  }
  return {std::move(p), {}};
}

std::string serialize_packet(const Packet& packet) {
  nlohmann::json j;
  // The id is the current time in milliseconds, so packets made within one millisecond share it.
  j["id"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  j["type"] = packet.type;
  j["body"] = packet.body.is_object() ? packet.body : nlohmann::json::object();
  // Mirrors parse_packet, where a zero size means no payload.
  if (packet.payload_size && *packet.payload_size != 0) {
    j["payloadSize"] = *packet.payload_size;
    j["payloadTransferInfo"] = packet.payload_transfer_info.is_object()
                                   ? packet.payload_transfer_info
                                   : nlohmann::json::object();
  }
  // Replace invalid UTF-8 rather than throwing on a peer-supplied string.
  std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump is a single line with newlines inside strings escaped, so this one alone marks the
  // packet's end.
  out.push_back('\n');
  return out;
}

}  // namespace halcyra::link
