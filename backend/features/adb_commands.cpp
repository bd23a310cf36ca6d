/*
 * Turns adb's text output into values and the viewer's input into shell lines, without running
 * anything itself. The parsers walk the output line by line or search it for a label, and skip or
 * refuse what does not fit. In the other direction a key becomes a line at once, while a touch
 * passes through AdbGesture, which holds the press until its release and only then yields a line.
 * That gesture is the only state kept between calls.
 */
#include "adb_commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace halcyra::features {

namespace {

// The returned views point into `line`, so they last only as long as its text. A carriage return
// counts as a blank, so a CRLF line leaves none on its last word.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r')) ++p;
    std::size_t e = p;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r') ++e;
    if (e > p) out.push_back(line.substr(p, e - p));
    p = e;
  }
  return out;
}

// Looks at the first occurrence of the label only. Both sides must lie in 1 to 16384; text after
// the height is ignored.
std::optional<PictureSize> size_after(std::string_view output, std::string_view label) {
  auto at = output.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + label.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int w = 0, h = 0;
  auto [p1, e1] = std::from_chars(rest.data(), rest.data() + rest.size(), w);
  // The end check comes before the read of *p1, since the view may stop right after the width.
  if (e1 != std::errc() || p1 == rest.data() + rest.size() || *p1 != 'x') return std::nullopt;
  auto [p2, e2] = std::from_chars(p1 + 1, rest.data() + rest.size(), h);
  if (e2 != std::errc() || w <= 0 || h <= 0 || w > 16384 || h > 16384) return std::nullopt;
  return PictureSize{w, h};
}

// Maps 0..1 onto 0..side-1 and clamps what lies outside: 0.75 of 2400 is 0.75 * 2399 = 1799.25, so
// 1799. `side` must be at least 1.
int pixel(double fraction, int side) {
  return std::clamp(static_cast<int>(std::lround(fraction * (side - 1))), 0, side - 1);
}

}  // namespace

// A leading '-' is refused so that a serial cannot look like a command-line option.
bool valid_adb_serial(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '_' || c == '-';
  });
}

std::vector<AdbDevice> parse_adb_devices(std::string_view output) {
  std::vector<AdbDevice> out;
  std::size_t p = 0;
  while (p < output.size()) {
    std::size_t e = output.find('\n', p);
    if (e == std::string_view::npos) e = output.size();
    auto w = words(output.substr(p, e - p));
    // Steps past the newline before any `continue`, so a skipped line still moves the loop on.
    p = e + 1;
    if (w.size() < 2 || w[0] == "List" || w[0].front() == '*' || !valid_adb_serial(w[0])) continue;
    AdbDevice d{std::string(w[0]), std::string(w[1]), {}};
    for (std::size_t i = 2; i < w.size(); ++i)
      if (w[i].starts_with("model:")) d.model = std::string(w[i].substr(6));
    out.push_back(std::move(d));
  }
  return out;
}

// An override that does not parse falls back to the physical size.
std::optional<PictureSize> parse_wm_size(std::string_view output) {
  if (auto o = size_after(output, "Override size:")) return o;
  return size_after(output, "Physical size:");
}

std::string adb_error_text(std::string_view output) {
  std::string_view last;
  std::size_t p = 0;
  while (p < output.size()) {
    std::size_t e = output.find('\n', p);
    if (e == std::string_view::npos) e = output.size();
    std::string_view line = output.substr(p, e - p);
    p = e + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with("error: ")) return std::string(line.substr(7));
    if (!line.empty()) last = line;
  }
  return std::string(last);
}

// Inside single quotes a POSIX shell treats no character specially except the closing quote. A
// quote in the text therefore closes the word, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

std::optional<std::string> adb_key_command(std::string_view key) {
  // Android key codes: SPACE 62, DEL 67, ENTER 66, TAB 61.
  if (key == "Space") return "input keyevent 62";
  if (key == "Backspace") return "input keyevent 67";
  if (key == "Enter") return "input keyevent 66";
  if (key == "Tab") return "input keyevent 61";
  // Counts bytes, so a character that takes several in UTF-8 ends here.
  if (key.size() != 1) return std::nullopt;
  char c = key[0];
  if (c < 0x21 || c > 0x7e) return std::nullopt;
  // `input text` reads "%s" as a space; a lone "%" is typed as it is.
  return "input text " + shell_quote(key);
}

std::optional<std::string> AdbGesture::touch(std::string_view action, double x, double y,
                                             std::int64_t now_ms, PictureSize screen) {
  if (screen.width <= 0 || screen.height <= 0) return std::nullopt;
  if (action == "down") {
    down_ = true;
    x0_ = x1_ = x;
    y0_ = y1_ = y;
    t0_ = now_ms;
    return std::nullopt;
  }
  if (!down_) return std::nullopt;
  x1_ = x;
  y1_ = y;
  if (action != "up") return std::nullopt;
  down_ = false;
  int ax = pixel(x0_, screen.width), ay = pixel(y0_, screen.height);
  int bx = pixel(x1_, screen.width), by = pixel(y1_, screen.height);
  // A press that stayed within a finger's width is a tap.
  int slop = std::max(4, std::min(screen.width, screen.height) / 50);
  std::ostringstream line;
  // On 1080x2400 the slop is 1080 / 50 = 21 pixels, so a press that drifts from x 540 to 545 is a
  // tap, placed where it began.
  if (std::abs(bx - ax) <= slop && std::abs(by - ay) <= slop) {
    line << "input tap " << ax << ' ' << ay;
  } else {
    std::int64_t ms = std::clamp<std::int64_t>(now_ms - t0_, 50, 5000);
    line << "input swipe " << ax << ' ' << ay << ' ' << bx << ' ' << by << ' ' << ms;
  }
  return line.str();
}

}  // namespace halcyra::features
