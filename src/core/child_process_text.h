// Turning a child's raw output bytes into lines and printable text. Pure
// functions and a small splitter; no I/O, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra {

// Decodes bytes as UTF-8, replacing every maximal subpart of an ill-formed
// sequence with U+FFFD (the Unicode substitution practice), so that output is
// never rejected and the same bytes always decode the same way.
std::string decode_utf8_lossy(std::string_view bytes);

// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view trim_ascii_space(std::string_view text);

// Splits a byte stream into lines that keep their terminator ("\n", so "\r\n"
// stays whole). A line longer than the limit is cut at the limit and delivered
// without a terminator, so a child cannot make the host buffer without bound.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 1 << 20;

  // Appends complete lines found after adding `bytes` to `lines`.
  void feed(std::string_view bytes, std::vector<std::string>& lines);
  // The bytes left after the last terminator (a last line without one), or empty.
  std::string finish();

 private:
  std::string partial_;
};

}  // namespace halcyra
