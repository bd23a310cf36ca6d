#pragma once
// Device ids and device names as the LAN protocol accepts them.

#include <string>
#include <string_view>

namespace halcyra::link {

// 32 lower-case hex characters from the system's random source.
std::string generate_device_id();

// Peers accept ids of 32 to 38 characters from [A-Za-z0-9_-] and nothing else.
bool is_valid_device_id(std::string_view id);

// Drops the characters peers refuse ("',;:.!?()[]<>), control characters and
// surrounding blanks, and cuts to 32 characters (whole UTF-8 sequences only).
// Empty means the name is unusable.
std::string sanitize_device_name(std::string_view name);

// The host name, sanitised; "Halcyra PC" when nothing usable is left.
std::string local_device_name();

}  // namespace halcyra::link
