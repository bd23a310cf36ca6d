#include "common/shown_text.h"

#include "common/utf8.h"

namespace halcyra {

namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBell = 0x07;
constexpr char32_t kStringTerminator = 0x9C;
constexpr char32_t kNoMore = 0xFFFFFFFF;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The characters of a text one by one; a byte that starts no valid UTF-8 sequence reads as
// U+FFFD.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return at_ >= text_.size(); }
  // The next character without taking it, or kNoMore.
  char32_t peek() const {
    if (done()) return kNoMore;
    char32_t c = 0;
    return utf8_char(text_, at_, &c) == 0 ? 0xFFFD : c;
  }
  // Takes the next character; `bytes` is how it is written.
  char32_t take(std::string_view& bytes) {
    char32_t c = 0;
    std::size_t n = utf8_char(text_, at_, &c);
    if (n == 0) {
      ++at_;
      bytes = kReplacement;
      return 0xFFFD;
    }
    bytes = text_.substr(at_, n);
    at_ += n;
    return c;
  }
  char32_t take() {
    std::string_view bytes;
    return take(bytes);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// Characters that steer how the text around them is drawn, or draw nothing at all.
bool is_hidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
  switch (c) {
    case 0x061C:  // Arabic letter mark
    case 0x180E:  // Mongolian vowel separator
    case 0x200B:  // zero-width space
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0xFEFF:  // byte-order mark, zero-width no-break space
    case 0xFFFE:
    case 0xFFFF:
      return true;
    default:
      break;
  }
  return (c >= 0x202A && c <= 0x202E) ||  // embeddings and overrides
         (c >= 0x2060 && c <= 0x206F) ||  // word joiner, invisible operators, isolates, ...
         (c >= 0xFFF9 && c <= 0xFFFB);    // interlinear annotation
}

// After an ESC: the rest of its sequence, so that "ESC[31m" leaves no "[31m" behind.
void skip_escape(Reader& r) {
  char32_t c = r.peek();
  if (c == '[') {
    // Control sequence: parameter and intermediate bytes, then one final byte.
    r.take();
    while (r.peek() >= 0x20 && r.peek() <= 0x3F) r.take();
    if (r.peek() >= 0x40 && r.peek() <= 0x7E) r.take();
    return;
  }
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    // Control string (window title, device control ...): up to BEL or the string terminator.
    r.take();
    while (!r.done()) {
      char32_t d = r.take();
      if (d == kBell || d == kStringTerminator) return;
      if (d == kEsc) {
        if (r.peek() == '\\') r.take();
        return;
      }
    }
    return;
  }
  // Intermediate bytes, then one final byte ("ESC c", "ESC ( B").
  while (r.peek() >= 0x20 && r.peek() <= 0x2F) r.take();
  if (r.peek() >= 0x30 && r.peek() <= 0x7E) r.take();
}

}  // namespace

std::string text_fit_to_show(std::string_view text, LineBreaks breaks, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  Reader r(text);
  while (!r.done()) {
    std::string_view bytes;
    char32_t c = r.take(bytes);
    std::string_view shown = bytes;
    if (c == '\r' && r.peek() == '\n') continue;  // CR LF is one break
    if (is_line_break(c) || c == '\t') {
      if (breaks == LineBreaks::drop) continue;
      shown = breaks == LineBreaks::keep && c != '\t' ? "\n" : " ";
    } else if (c == kEsc) {
      skip_escape(r);
      continue;
    } else if (is_hidden(c)) {
      continue;
    }
    if (chars == max_chars) {
      out += kEllipsis;
      break;
    }
    out += shown;
    ++chars;
  }
  return out;
}

}  // namespace halcyra
