// Parsing JSON from outside the process (page requests, phone packets) with a bound on
// nesting and on the number of values. nlohmann's parser is iterative, but copying or comparing a
// parsed value recurses, so a document nested a few thousand levels deep would overflow the stack
// later, far from where it entered. Refusing it at parse time keeps every later use safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyra {

// Deeper than any body the page sends or any packet a phone sends (those stay under 8).
inline constexpr std::size_t kMaxJsonDepth = 64;

// More values than the largest packet a phone sends (a first sync of a few thousand text
// threads has some tens of thousands). Each parsed value costs tens of bytes and its own
// allocation, so a line of "[0,0,0,...]" must not become hundreds of MiB.
inline constexpr std::size_t kMaxJsonValues = 250'000;

// The parsed value, or nullopt when `text` is not valid JSON, nests objects and arrays deeper
// than `max_depth`, or holds more than `max_values` values. Never throws.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text,
                                                 std::size_t max_depth = kMaxJsonDepth,
                                                 std::size_t max_values = kMaxJsonValues);

}  // namespace halcyra
