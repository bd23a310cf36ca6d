// Files the backend asks the host to open for the user (a received file's "Open" on a desktop
// notification). The host starts the file's application itself, so that application is the
// host's child, outside the backend's supervised tree, and outlives Halcyra like a link the
// page opens.
//
// A request is one message on the host's file-opening socket: the run's UI token, a newline,
// and the file's path; the host answers "ok\n" or "error: <reason>\n" and closes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// The backend's environment variable that names the host's file-opening socket.
inline constexpr const char* kFileOpenerVariable = "HALCYRA_FILE_OPENER";
// A request larger than this is refused unread.
inline constexpr std::size_t kMaxFileOpenRequest = 8192;

// The path of a well-formed request made with `token`; nullopt with `error` set otherwise.
// The token is compared in constant time and never appears in `error`.
std::optional<std::filesystem::path> parse_file_open_request(std::string_view request,
                                                             std::string_view token,
                                                             std::string& error);

// True for an existing regular file named by an absolute, canonical path (no "." or "..", no
// symbolic link on the way): what the backend announced, and nothing a path trick could swap in.
bool file_may_be_opened(const std::filesystem::path& file);

}  // namespace halcyra
