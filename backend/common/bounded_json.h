// Parsing JSON from outside the process (page requests, phone packets) with a bound on
// nesting. nlohmann's parser is iterative, but copying or comparing a parsed value recurses,
// so a document nested a few thousand levels deep would overflow the stack later, far from
// where it entered. Refusing it at parse time keeps every later use safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyra {

// Deeper than any body the page sends or any packet a phone sends (those stay under 8).
inline constexpr std::size_t kMaxJsonDepth = 64;

// The parsed value, or nullopt when `text` is not valid JSON or nests objects and arrays
// deeper than `max_depth`. Never throws.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text,
                                                 std::size_t max_depth = kMaxJsonDepth);

}  // namespace halcyra
