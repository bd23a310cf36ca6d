// Text from a phone made fit to show on the desktop or to save as a file name. What a phone sends
// may carry characters that act instead of showing: terminal escape sequences, bells and other
// controls, bidirectional overrides and isolates that make "gpj.exe" read as "exe.jpg", line
// separators that break a one-line summary, zero-width and byte-order marks that hide in names.
// Those are taken out here, invalid UTF-8 becomes U+FFFD, and the result can be cut between
// characters. The one routine serves every place that shows or saves such text, so they cannot
// disagree about what is harmless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra {

// What becomes of line breaks (LF, CR, CR LF, VT, FF, U+0085, U+2028, U+2029) and tabs.
enum class LineBreaks {
  keep,      // a break becomes "\n" (multi-line text such as a body); a tab a space
  as_space,  // both become a space (one-line text such as a title)
  drop,      // both go (a file name)
};

inline constexpr std::size_t kAnyLength = std::string::npos;

// `text` without control characters (C0, DEL, C1), escape sequences (ESC and what it introduces:
// CSI, OSC/DCS strings to their terminator, two-character sequences), bidirectional formatting
// characters (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and invisible ones (U+200B,
// U+2060..U+2064, U+206A..U+206F, U+180E, U+FEFF, U+FFF9..U+FFFB, U+FFFE, U+FFFF); invalid UTF-8
// replaced by U+FFFD. At most `max_chars` characters are kept, followed by "…" when more would
// have been; the text is read only as far as that, so a huge text costs no copy.
//
// U+200C and U+200D (zero-width non-joiner and joiner) stay: Persian and Indic words and emoji
// sequences need them, and they cannot reorder or hide anything.
std::string text_fit_to_show(std::string_view text, LineBreaks breaks,
                             std::size_t max_chars = kAnyLength);

}  // namespace halcyra
