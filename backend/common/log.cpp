/*
 * Builds log lines and writes them to standard error. write() takes the current time, has
 * format_line() make the complete line, newline included, and only then takes the process-wide
 * lock, so formatting never holds up other threads. format_line() sends area and message through
 * append_escaped(), which leaves the closing newline as the only one in the line.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/utf8.h"

namespace halcyra::log {

namespace {

// One runaway message (a huge error text) must not flood the host's log.
constexpr std::size_t kMaxMessageChars = 2000;

// Names are padded to five characters so that the areas line up. The last return serves a value
// outside the enum.
const char* level_name(Level level) {
  switch (level) {
    case Level::info:
      return "info ";
    case Level::warning:
      return "warn ";
    case Level::error:
      return "error";
  }
  return "?    ";
}

// The cut comes before the escaping, so the result can be longer than the limit: a NUL byte grows
// to the four characters \x00.
void append_escaped(std::string& out, std::string_view text) {
  std::string valid = valid_utf8(utf8_prefix(text, kMaxMessageChars));
  char hex[8];
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below 0x20.
    auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      // C1 controls (NEL among them) end lines on some terminals.
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(valid[i + 1]));
      out += hex;
      ++i;
    } else if (c == 0xe2 && i + 2 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(valid[i + 2]) == 0xa9)) {
      // U+2028 and U+2029, the Unicode line and paragraph separators.
      out += static_cast<unsigned char>(valid[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Created on first use, so logging from another file's static initializer finds a ready mutex.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view area, std::string_view message) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  // duration_cast cuts toward zero, so times before 1970 leave negative milliseconds: -1 ms gives
  // 0 s and -1 ms, which becomes -1 s and 999 ms.
  if (millis < 0) {
    secs -= seconds(1);
    millis += 1000;
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));

  std::string line = stamp;
  line += level_name(level);
  line += ' ';
  append_escaped(line, area);
  line += ": ";
  append_escaped(line, message);
  line += '\n';
  return line;
}

void write(Level level, std::string_view area, std::string_view message) {
  std::string line = format_line(std::chrono::system_clock::now(), level, area, message);
  // One write per line, so lines from two threads never interleave; a closed or full stderr
  // loses the line and nothing else.
  std::lock_guard lock(write_mutex());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // After a short write the loop goes on with the rest, still under the lock, so no other line
    // lands in between.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace halcyra::log
