/*
 * Cuts output bytes into bounded lines and turns bytes into valid UTF-8 or trimmed text.
 * LineSplitter keeps the unfinished line in partial_ between feed() calls, so a line split across
 * two reads is rejoined, and finish() hands over what is left. Decoding keeps no state: a
 * character divided between two calls is replaced in both, so bytes are best split into lines
 * first.
 */
#include "core/child_process_text.h"

namespace halcyra {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Enough for well-formed input; a bad byte can grow into three, so the string may still
  // reallocate.
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode Table 3-7); the
    // narrower second-byte ranges exclude overlongs, surrogates and > U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      // 80 to C1 and F5 to FF can never start a character, so just this byte is replaced.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j >= n || static_cast<unsigned char>(bytes[j]) < low ||
        static_cast<unsigned char>(bytes[j]) > high) {
      out += kReplacement;
      // The rejected second byte is not consumed, since it may start a character: E2 41 gives one
      // replacement and then "A".
      i = j;
      continue;
    }
    ++j;
    while (j < i + length && j < n && is_continuation(static_cast<unsigned char>(bytes[j]))) ++j;
    if (j == i + length) {
      out.append(bytes.substr(i, length));
    } else {
      // A truncated sequence is one maximal subpart: one replacement for all of it.
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

// The result points into `text` and is valid only as long as its buffer.
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
    // partial_ never exceeds kMaxLine, so this cannot wrap. When it is exactly full, room is 0 and
    // the pass delivers it without consuming input, which leaves space for the next pass.
    const std::size_t room = kMaxLine - partial_.size();
    if (take > room) {
      partial_.append(bytes.substr(0, room));
      lines.push_back(std::move(partial_));
      partial_.clear();
      bytes.remove_prefix(room);
      continue;
    }
    partial_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (newline != std::string_view::npos) {
      lines.push_back(std::move(partial_));
      partial_.clear();
    }
  }
}

std::string LineSplitter::finish() {
  std::string rest = std::move(partial_);
  partial_.clear();
  return rest;
}

}  // namespace halcyra
