/*
 * Reads single members of a JSON body and converts them leniently. Every reader goes through
 * find(), which gives a null pointer for a missing key, then picks a conversion by the JSON type
 * the value really has; what does not convert comes back as nullopt or null. The _or variants put
 * a fallback in that place, and port() narrows what integer() returns.
 */
#include "common/packet_fields.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace halcyra {

namespace {

// Static because body_ is a reference: a temporary empty object would be gone once the constructor
// returned.
const nlohmann::json& empty_object() {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  return kEmpty;
}

// Doubles in [-2^63, 2^63) convert to int64 without overflow.
constexpr double kInt64Bound = 9223372036854775808.0;

}  // namespace

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // from_chars takes no '+' and no blanks; it reports values out of range instead of wrapping.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must use up the whole text: "80.0" stops at the dot and is refused, as is "12 ".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

PacketFields::PacketFields(const nlohmann::json& body)
    : body_(body.is_object() ? body : empty_object()) {}

const nlohmann::json* PacketFields::find(std::string_view key) const {
  auto it = body_.find(key);
  return it == body_.end() ? nullptr : &*it;
}

// A member that holds a JSON null counts as present, although the typed readers give nothing for
// it.
bool PacketFields::has(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> PacketFields::string(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> PacketFields::text(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  // Repaired because nlohmann's dump() throws on invalid UTF-8 by default; string() hands the
  // bytes over unchanged.
  if (v->is_string()) return valid_utf8(v->get_ref<const std::string&>());
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

std::string PacketFields::text_or(std::string_view key, std::string fallback) const {
  auto v = text(key);
  return v ? std::move(*v) : std::move(fallback);
}

std::optional<std::int64_t> PacketFields::integer(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  // Tested first, since is_number_integer() is true for unsigned values too, and reading one above
  // INT64_MAX as signed would turn it negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The upper bound is excluded and the lower one allowed: 2^63 does not fit, -2^63 does.
    // INT64_MAX itself has no exact double and would round up to 2^63.
    if (!std::isfinite(d) || d >= kInt64Bound || d < -kInt64Bound) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) return parse_decimal(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::int64_t PacketFields::integer_or(std::string_view key, std::int64_t fallback) const {
  return integer(key).value_or(fallback);
}

std::optional<int> PacketFields::port(std::string_view key) const {
  auto v = integer(key);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<bool> PacketFields::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "true") return true;
    if (s == "false") return false;
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      // Only 0 and 1 count, so 2 is absent rather than true. 1.0 is a float and does not get here.
      if (u <= 1) return u == 1;
      return std::nullopt;
    }
    auto i = v->get<std::int64_t>();
    if (i == 0 || i == 1) return i == 1;
  }
  return std::nullopt;
}

bool PacketFields::boolean_or(std::string_view key, bool fallback) const {
  return boolean(key).value_or(fallback);
}

std::optional<double> PacketFields::number(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  double d = 0;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also accepts "inf" and "nan", so strings need this check as well.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

const nlohmann::json* PacketFields::array(std::string_view key) const {
  // The pointer leads into the caller's body and is good only while that body lives unchanged.
  const auto* v = find(key);
  return v && v->is_array() ? v : nullptr;
}

const nlohmann::json* PacketFields::object(std::string_view key) const {
  const auto* v = find(key);
  return v && v->is_object() ? v : nullptr;
}

}  // namespace halcyra
