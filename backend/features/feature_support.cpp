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
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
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
  error = Answer::fail(400, "Request body must be a JSON object.");
  return false;
}

namespace {
const nlohmann::json* member(const nlohmann::json& body, const char* name, Answer& error) {
  if (!require_object(body, error)) return nullptr;
  auto it = body.find(name);
  if (it == body.end()) {
    error = Answer::fail(400, std::string("Missing field '") + name + "'.");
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
    error = Answer::fail(400, std::string("Field '") + name + "' must be a string.");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::string> text_field(const nlohmann::json& body, const char* name, Answer& error) {
  auto s = string_field(body, name, error);
  if (!s) return std::nullopt;
  if (s->find_first_not_of(" \t\r\n") == std::string::npos) {
    error = Answer::fail(400, std::string("Field '") + name + "' must not be empty.");
    return std::nullopt;
  }
  return s;
}

std::optional<bool> bool_field(const nlohmann::json& body, const char* name, Answer& error) {
  const nlohmann::json* v = member(body, name, error);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    error = Answer::fail(400, std::string("Field '") + name + "' must be true or false.");
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<double> number_field(const nlohmann::json& body, const char* name, Answer& error) {
  const nlohmann::json* v = member(body, name, error);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number() || !std::isfinite(v->get<double>())) {
    error = Answer::fail(400, std::string("Field '") + name + "' must be a number.");
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<std::optional<std::string>> nullable_string_field(const nlohmann::json& body,
                                                                const char* name, Answer& error) {
  if (!require_object(body, error)) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    error = Answer::fail(400, std::string("Field '") + name + "' must be a string or null.");
    return std::nullopt;
  }
  return std::optional<std::string>{it->get<std::string>()};
}

std::string packet_text(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end()) return {};
  if (it->is_string()) return valid_utf8(it->get<std::string>());
  if (it->is_number()) return it->dump();
  return {};
}

std::optional<std::int64_t> packet_int(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::size_t i = (s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      value = value * 10 + (s[i] - '0');
    }
    return s[0] == '-' ? -value : value;
  }
  return std::nullopt;
}

bool packet_bool(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return false;
  auto it = body.find(name);
  if (it == body.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return it->get_ref<const std::string&>() == "true";
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  return false;
}

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}
}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_seq(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    std::size_t n = utf8_seq(text, i);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  if (i >= text.size()) return valid_utf8(text);
  return valid_utf8(text.substr(0, i)) + "\xE2\x80\xA6";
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
  if (!phone) return Answer::fail(404, "Unknown device: " + device_id);
  if (!phone->connected) return Answer::fail(409, phone_label(*phone) + " is not connected.");
  if (!phone->accepts(packet_type))
    return Answer::fail(409,
                        phone_label(*phone) + " does not support " + std::string(feature) + ".");
  return *phone;
}

}  // namespace halcyra::features
