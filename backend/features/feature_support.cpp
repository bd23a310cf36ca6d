/*
 * Turns loosely typed JSON and clock values into checked values for the feature code. Page fields
 * pass through member(), which rejects a body that is no object and a missing key, and then
 * through a type check; a failed step fills the caller's Answer and returns nullopt. Phone packets
 * are read leniently and produce no Answer, while usable_phone gives back either the phone or the
 * Answer to send. Nothing here keeps state between calls.
 */
#include "feature_support.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace halcyra::features {

std::int64_t to_ms(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::string iso_time_from_ms(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t rest = ms % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one second keeps the milliseconds in 0..999: -1 ms becomes second -1 and 999 ms, printed as
  // 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fails when the year does not fit in an int; the epoch then stands in for the time.
  if (gmtime_r(&t, &tm) == nullptr) return "1970-01-01T00:00:00.000Z";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(rest));
  return buf;
}

std::string iso_time(Clock::time_point when) { return iso_time_from_ms(to_ms(when)); }

bool require_object(const nlohmann::json& body, Answer& error) {
  if (body.is_object()) return true;
  error = core::bad_input("Request body must be a JSON object.");
  return false;
}

namespace {
// The returned pointer points into `body` and is good only while `body` lives unchanged. A member
// that is JSON null counts as present, so the callers report it as a wrong type and not as
// missing.
const nlohmann::json* member(const nlohmann::json& body, const char* name, Answer& error) {
  if (!require_object(body, error)) return nullptr;
  auto it = body.find(name);
  if (it == body.end()) {
    error = core::bad_input(std::string("Missing field '") + name + "'.");
    return nullptr;
  }
  return &*it;
}
}  // namespace

std::optional<std::string> string_field(const nlohmann::json& body, const char* name,
                                        Answer& error) {
  const nlohmann::json* v = member(body, name, error);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    error = core::bad_input(std::string("Field '") + name + "' must be a string.");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::string phone_text(const nlohmann::json& body, const char* name, std::size_t max_chars) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end()) return {};
  if (it->is_string()) return utf8_prefix(it->get_ref<const std::string&>(), max_chars);
  return utf8_prefix(PacketFields(body).text_or(name), max_chars);
}

std::optional<std::string> phone_key(const nlohmann::json& body, const char* name,
                                     std::size_t max_bytes) {
  if (!body.is_object()) return std::string();
  auto it = body.find(name);
  // Measures a string where it lies, so an overlong one is refused before text_or makes a copy.
  // Exactly max_bytes is still accepted.
  if (it != body.end() && it->is_string() && it->get_ref<const std::string&>().size() > max_bytes)
    return std::nullopt;
  std::string key = PacketFields(body).text_or(name);
  // Values that are not strings skip the check above, so the text made from them is measured here.
  if (key.size() > max_bytes) return std::nullopt;
  return key;
}

std::optional<std::string> text_field(const nlohmann::json& body, const char* name, Answer& error) {
  auto s = string_field(body, name, error);
  if (!s) return std::nullopt;
  // Only tests for blankness: " hi " passes and is returned with its spaces.
  if (s->find_first_not_of(" \t\r\n") == std::string::npos) {
    error = core::bad_input(std::string("Field '") + name + "' must not be empty.");
    return std::nullopt;
  }
  return s;
}

std::optional<bool> bool_field(const nlohmann::json& body, const char* name, Answer& error) {
  const nlohmann::json* v = member(body, name, error);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    error = core::bad_input(std::string("Field '") + name + "' must be true or false.");
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<double> number_field(const nlohmann::json& body, const char* name, Answer& error) {
  const nlohmann::json* v = member(body, name, error);
  if (v == nullptr) return std::nullopt;
  // A json value built in code can hold NaN or infinity, which JSON text cannot express.
  if (!v->is_number() || !std::isfinite(v->get<double>())) {
    error = core::bad_input(std::string("Field '") + name + "' must be a number.");
    return std::nullopt;
  }
  return v->get<double>();
}

// The two optional layers mean different things: an empty outer one is an error, an empty inner
// one says the member was absent or null. Callers must test the outer layer first.
std::optional<std::optional<std::string>> nullable_string_field(const nlohmann::json& body,
                                                                const char* name, Answer& error) {
  if (!require_object(body, error)) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    error = core::bad_input(std::string("Field '") + name + "' must be a string or null.");
    return std::nullopt;
  }
  return std::optional<std::string>{it->get<std::string>()};
}

std::optional<std::string> base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Each character adds six bits and a byte leaves as soon as eight are waiting. For "aGk" the
  // count goes 6, 12 (emit 'h', keep 4), 10 (emit 'i', keep 2), and the last two bits are dropped.
  // Older bits shift out of the unsigned accumulator harmlessly.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    int v = value(in[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // After the first '=' only more '=' may follow; their number is not checked.
  for (; i < in.size(); ++i)
    if (in[i] != '=') return std::nullopt;
  return out;
}

std::string phone_label(const PhoneInfo& phone) {
  return phone.name.empty() ? phone.id : phone.name;
}

std::variant<PhoneInfo, Answer> usable_phone(const PhonePort& port, const std::string& device_id,
                                             const std::string& packet_type,
                                             std::string_view feature) {
  auto phone = port.phone(device_id);
  // The order decides which reason is reported: a phone that is offline and also lacks the packet
  // type is answered as not connected.
  if (!phone) return Answer(core::not_found("Unknown device: " + device_id));
  if (!phone->connected) return Answer(core::conflict(phone_label(*phone) + " is not connected."));
  if (!phone->accepts(packet_type))
    return Answer(
        core::unavailable(phone_label(*phone) + " does not support " + std::string(feature) + "."));
  return *phone;
}

}  // namespace halcyra::features
