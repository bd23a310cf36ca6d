// Pictures a phone sends (a caller's photo, a track's album art) on their way to the page. A
// picture is recognised by its first bytes, never by what the phone calls it, and handed to the
// page as a data: URL: the page's content security policy admits those for images, and an <img>
// cannot carry the bearer token a backend route would ask for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra::features {

// "image/jpeg", "image/png" or "image/webp"; nullopt for anything else.
std::optional<std::string> picture_type(std::string_view bytes);

// A data: URL of a recognised picture of at most `max_bytes`; nullopt otherwise.
std::optional<std::string> picture_data_url(std::string_view bytes, std::size_t max_bytes);

// The same from base64 text as phone apps write it (Android wraps lines at 76 characters).
// The text is looked at only up to what `max_bytes` of picture can take.
std::optional<std::string> picture_from_base64(std::string_view text, std::size_t max_bytes);

}  // namespace halcyra::features
