// Reading the members of a phone packet's body. Phones are loose with types: numbers come as
// decimal strings, booleans as "true", integers as 80.0. Every reader here accepts those forms,
// refuses everything else as absent, and never trusts a value to fit: an integer that does not
// fit in 64 bits is absent too, not wrapped.
//
// A PacketFields refers to the body it was made from; keep the body alive while reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyra {

class PacketFields {
 public:
  // A body that is not an object reads as an empty one.
  explicit PacketFields(const nlohmann::json& body);

  bool has(std::string_view key) const;

  // Strings only, as they are.
  std::optional<std::string> string(std::string_view key) const;
  // Strings (invalid UTF-8 replaced, so the text can always be sent on as JSON) and numbers
  // (as their JSON text).
  std::optional<std::string> text(std::string_view key) const;
  std::string text_or(std::string_view key, std::string fallback = {}) const;

  // Integers given as JSON integers, as finite numbers within range (cut toward zero), or as
  // decimal strings with an optional '-' and nothing else.
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::int64_t integer_or(std::string_view key, std::int64_t fallback) const;
  // A TCP port to connect to (1 to 65535), checked before it is narrowed: 2^32 + 8765 is
  // absent, not 8765.
  std::optional<int> port(std::string_view key) const;

  // true/false, "true"/"false", 1/0.
  std::optional<bool> boolean(std::string_view key) const;
  bool boolean_or(std::string_view key, bool fallback) const;

  // Finite numbers, or decimal strings of them.
  std::optional<double> number(std::string_view key) const;

  // The member when it is an array / an object, else null.
  const nlohmann::json* array(std::string_view key) const;
  const nlohmann::json* object(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;

  const nlohmann::json& body_;
};

// The integer a decimal string spells ("-12", "1797334864492"), or nullopt when it has anything
// else in it or does not fit in 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view text);

}  // namespace halcyra
