// The backend's log: one line per event on standard error, which the host forwards to its own.
//
//   2026-05-04T09:12:33.120Z info  link: device 3f2a... (Pixel 7) connected from 192.168.1.20
//
// time (UTC, milliseconds), level, area, message. Whatever a message carries from outside
// (device names, error texts) is escaped so that one event is always one line.
//
// What never goes in a message: the UI token, clipboard text, message bodies, notification texts,
// file contents, the part of a link beyond its scheme. Name the device and what happened.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

namespace halcyra::log {

enum class Level { info, warning, error };

// The line for an event, newline included; control characters, backslashes and invalid UTF-8 in
// `area` and `message` come out as \n, \\, \x1b, ... escapes.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view area, std::string_view message);

// Writes one event, as a single write; safe from any thread.
void write(Level level, std::string_view area, std::string_view message);

template <typename... Parts>
std::string join(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// log::info("link", "device ", id, " paired"): the parts are streamed into one message.
template <typename... Parts>
void info(std::string_view area, const Parts&... parts) {
  write(Level::info, area, join(parts...));
}
template <typename... Parts>
void warning(std::string_view area, const Parts&... parts) {
  write(Level::warning, area, join(parts...));
}
template <typename... Parts>
void error(std::string_view area, const Parts&... parts) {
  write(Level::error, area, join(parts...));
}

}  // namespace halcyra::log
