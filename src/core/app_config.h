// The host's fixed configuration: identity, the one window, the page policy.
// Nothing here is read at run time.
#pragma once

#include <string>
#include <string_view>

namespace halcyra {

inline constexpr std::string_view kProductName = "Halcyra";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kAppIdentifier = "com.halcyra.app";

// The scheme and host the embedded page is served from; its origin is what the
// backend admits.
inline constexpr std::string_view kPageScheme = "halcyra";
inline constexpr std::string_view kPageUrl = "halcyra://localhost/index.html";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = "Halcyra";
  std::string_view page_path = "/index.html";
  int width = 900;
  int height = 700;
  int min_width = 700;
  int min_height = 560;
  bool resizable = true;
  bool zoom_shortcuts = false;
  bool autoplay_without_gesture = true;
};

inline constexpr WindowConfig kMainWindow{};

// The Content-Security-Policy for the document, with `script_hash` (already in
// the "'sha256-...'" form) added to script-src.
std::string content_security_policy(std::string_view script_hash);

}  // namespace halcyra
