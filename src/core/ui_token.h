// The per-run UI access token: made once at start-up, handed to the backend's
// environment and to the page, never logged.
#pragma once

#include <mutex>
#include <string>

namespace halcyra {

inline constexpr std::size_t kUiTokenBytes = 32;

// 32 bytes from the OS generator as 64 lower-case hex digits. Writes
// "[auth] generated UI token (64 bytes)" to stderr (the value is never written).
// On generator failure the process ends with "Error: <reason>". Main thread.
std::string generate_ui_token();

// Hex encoding used for the token: two lower-case digits per byte, high half first.
std::string hex_lower(const unsigned char* bytes, std::size_t size);

// The only place the running host keeps the token. The mutex is held just to copy.
class UiTokenState {
 public:
  explicit UiTokenState(std::string token) : token_(std::move(token)) {}
  std::string copy() const {
    std::lock_guard lock(mutex_);
    return token_;
  }

 private:
  mutable std::mutex mutex_;
  std::string token_;
};

// The host command's body: the token text.
inline std::string get_ui_token(const UiTokenState& state) { return state.copy(); }

}  // namespace halcyra
