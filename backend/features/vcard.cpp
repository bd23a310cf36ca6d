#include "vcard.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>

#include <openssl/evp.h>

#include "common/utf8.h"

namespace halcyra::features {

namespace {

// Far more than any person has; a card listing more is cut, not refused.
constexpr std::size_t kMaxNumbers = 64;
constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && upper(s.substr(0, prefix.size())) == upper(prefix);
}

// Splits at `sep` where it is neither backslash-escaped (`escapes`) nor inside double quotes
// (`quotes`; parameter values of 3.0 and 4.0 may quote ";" and ":").
std::vector<std::string> split(std::string_view s, char sep, bool escapes, bool quotes) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (escapes && c == '\\' && i + 1 < s.size()) {
      out.back() += c;
      out.back() += s[++i];
    } else if (quotes && c == '"') {
      quoted = !quoted;
      out.back() += c;
    } else if (c == sep && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Where the property's name and parameters end: the first ":" outside double quotes.
std::optional<std::size_t> value_start(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return i;
  }
  return std::nullopt;
}

struct Property {
  std::string name;      // upper case, without its group ("item1.TEL" is TEL)
  std::string encoding;  // upper case: QUOTED-PRINTABLE, BASE64, B, or ""
  std::string charset;   // as written
  std::string value;     // still encoded
};

std::optional<Property> parse(std::string_view line) {
  auto colon = value_start(line);
  if (!colon) return std::nullopt;
  auto head = split(line.substr(0, *colon), ';', false, true);
  Property p;
  p.name = upper(head[0]);
  if (auto dot = p.name.rfind('.'); dot != std::string::npos) p.name.erase(0, dot + 1);
  for (std::size_t i = 1; i < head.size(); ++i) {
    std::string_view param = head[i];
    auto eq = param.find('=');
    // 2.1 also writes an encoding bare ("TEL;CELL;QUOTED-PRINTABLE:").
    std::string key = eq == std::string_view::npos ? "" : upper(param.substr(0, eq));
    std::string value(eq == std::string_view::npos ? param : param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    std::string upper_value = upper(value);
    bool bare_encoding = key.empty() && (upper_value == "QUOTED-PRINTABLE" ||
                                         upper_value == "BASE64" || upper_value == "8BIT");
    if (key == "ENCODING" || bare_encoding) p.encoding = upper_value;
    if (key == "CHARSET") p.charset = value;
  }
  p.value = line.substr(*colon + 1);
  return p;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string quoted_printable(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out += s[i];
    } else if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (i + 1 == s.size()) {
      // A soft line break the card ended on.
    } else {
      out += s[i];  // not an escape: kept as written
    }
  }
  return out;
}

std::string base64(std::string_view s) {
  std::string clean;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  if (clean.size() % 4 != 0) return {};
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return {};
  // The block decoder counts the padding as bytes.
  std::size_t pad = clean.size() - clean.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(pad, 2));
  return out;
}

std::string latin1(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string through_iconv(std::string_view s, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // A set nobody here knows: its ASCII is still ASCII in every set phones use.
    std::string out;
    for (char c : s) out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : kReplacement;
    return out;
  }
  std::string in(s), out;
  char* in_at = in.data();
  std::size_t in_left = in.size();
  std::array<char, 256> buffer;
  while (in_left > 0) {
    char* out_at = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t r = iconv(cd, &in_at, &in_left, &out_at, &out_left);
    out.append(buffer.data(), static_cast<std::size_t>(out_at - buffer.data()));
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // A byte that is no text in this set, or a sequence cut off at the end.
    out += kReplacement;
    ++in_at;
    --in_left;
  }
  iconv_close(cd);
  return out;
}

std::string to_utf8(std::string_view raw, const std::string& charset) {
  std::string set = upper(charset);
  if (set.empty() || set == "UTF-8" || set == "UTF8") return valid_utf8(raw);
  if (set == "ISO-8859-1" || set == "LATIN1" || set == "US-ASCII") return latin1(raw);
  return valid_utf8(through_iconv(raw, charset));
}

std::string decoded(const Property& p) {
  std::string raw = p.value;
  if (p.encoding == "QUOTED-PRINTABLE") raw = quoted_printable(raw);
  if (p.encoding == "BASE64" || p.encoding == "B") raw = base64(raw);
  return to_utf8(raw, p.charset);
}

// Text with its backslash escapes (",", ";", "\" and newlines) undone; a backslash before
// anything else is kept, as 2.1 has no such escapes.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (s[i] == '\\' && (next == ',' || next == ';' || next == '\\')) {
      out += next;
      ++i;
    } else if (s[i] == '\\' && (next == 'n' || next == 'N')) {
      out += ' ';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One line of text for a name: line breaks and tabs become spaces, runs of spaces one.
std::string one_line(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// N is family;given;additional;prefixes;suffixes, each possibly a ","-list.
std::string name_from_parts(std::string_view value) {
  auto parts = split(value, ';', true, false);
  parts.resize(5);
  std::string name;
  for (int i : {3, 1, 2, 0, 4}) {
    for (const auto& item : split(parts[static_cast<std::size_t>(i)], ',', true, false)) {
      std::string text = one_line(unescape(item));
      if (text.empty()) continue;
      if (!name.empty()) name += ' ';
      name += text;
    }
  }
  return name;
}

std::string number(std::string_view value) {
  std::string text = one_line(unescape(value));
  // 4.0 may write a tel: URI, with parameters after ";".
  if (starts_with_ci(text, "tel:")) text = text.substr(4, text.find(';') - 4);
  return text;
}

// Logical lines: folded continuations (a line break before a space or tab) and the soft line
// breaks of QUOTED-PRINTABLE ("=" at the end of a line) joined. 3.0 and 4.0 drop the one
// space or tab a fold adds; 2.1 folds before whitespace that belongs to the value.
std::vector<std::string> logical_lines(std::string_view card) {
  std::vector<std::string> lines;
  bool version_21 = true;  // until the card says otherwise
  bool qp_value = false;   // the current line's value is QUOTED-PRINTABLE
  bool soft_break = false;
  std::size_t pos = 0;
  while (pos <= card.size()) {
    std::size_t end = card.find('\n', pos);
    std::string_view line = card.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? card.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!lines.empty() && soft_break) {
      lines.back().pop_back();
      lines.back() += line;
    } else if (!lines.empty() && folded) {
      lines.back() += version_21 ? line : line.substr(1);
    } else {
      lines.emplace_back(line);
      auto p = parse(line);
      qp_value = p && p->encoding == "QUOTED-PRINTABLE";
      if (p && p->name == "VERSION") version_21 = one_line(p->value) == "2.1";
    }
    soft_break = qp_value && !line.empty() && line.back() == '=';
  }
  return lines;
}

}  // namespace

VCardName read_vcard(std::string_view card) {
  VCardName out;
  std::string from_parts;
  for (const std::string& line : logical_lines(card)) {
    auto p = parse(line);
    if (!p) continue;
    if (p->name == "FN" && out.name.empty()) out.name = one_line(unescape(decoded(*p)));
    if (p->name == "N" && from_parts.empty()) from_parts = name_from_parts(decoded(*p));
    if (p->name == "TEL" && out.numbers.size() < kMaxNumbers) {
      std::string n = number(decoded(*p));
      if (!n.empty()) out.numbers.push_back(std::move(n));
    }
  }
  if (out.name.empty()) out.name = std::move(from_parts);
  return out;
}

}  // namespace halcyra::features
