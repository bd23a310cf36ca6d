#include "safe_file_name.h"

#include "common/shown_text.h"

namespace halcyra::features {

namespace {

constexpr std::size_t kMaxNameBytes = 200;

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" .");  // Trailing dots and spaces make names others cannot open.
  if (e == std::string::npos || e < b) return {};
  return s.substr(b, e - b + 1);
}

// Cuts to `max` bytes without splitting a UTF-8 sequence.
std::string cut(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string safe_file_name(std::string_view peer_name) {
  auto slash = peer_name.find_last_of("/\\");
  if (slash != std::string_view::npos) peer_name.remove_prefix(slash + 1);
  // Controls, escape sequences, bidirectional overrides and invisible characters go: a name
  // must read as what it is ("bidi-\u202Egpj.exe" would show as "bidi-exe.jpg").
  std::string name = text_fit_to_show(peer_name, LineBreaks::drop);
  name = trim(name);
  if (name.size() > kMaxNameBytes) {
    // Keep the extension: it tells what opens the file.
    auto dot = name.rfind('.');
    std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16
                          ? name.substr(dot)
                          : std::string();
    name = cut(name.substr(0, name.size() - ext.size()), kMaxNameBytes - ext.size()) + ext;
    // The cut may have left a space or dot at the end.
    name = trim(name);
  }
  if (name.empty() || name == "." || name == "..") return kFallbackFileName;
  return name;
}

std::string numbered_file_name(const std::string& name, int n) {
  std::string suffix = " (" + std::to_string(n) + ")";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace halcyra::features
