// UTF-8 text from outside the process: repaired before it is shown or sent on as JSON, and cut
// only between characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra {

// Length of the valid UTF-8 sequence starting at s[i] (i < s.size()), with its code point in
// `code_point` when given; 0 when the bytes there are not one.
std::size_t utf8_char(std::string_view s, std::size_t i, char32_t* code_point = nullptr);
// Replaces invalid UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view text);
// Cuts to at most `max_chars` code points on a UTF-8 boundary, adding "…" when cut.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace halcyra
