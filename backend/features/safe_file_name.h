// Names for files a phone sends us. The name comes from the phone and is only a wish: it is cut
// down to a plain base name that cannot leave the download directory or hide a control
// character or a change of writing direction, and a name already taken is numbered rather than
// overwritten.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::features {

inline constexpr const char* kFallbackFileName = "received-file";

// The last path component of `peer_name` (either slash), fit to show (common/shown_text.h: no
// control, escape, bidirectional or invisible characters; repaired UTF-8; line breaks dropped),
// trimmed, at most 200 bytes; never empty, "." or "..".
std::string safe_file_name(std::string_view peer_name);

// "report.pdf" -> "report (n).pdf"; a name without extension (or a dot file) gets " (n)" at
// the end.
std::string numbered_file_name(const std::string& name, int n);

}  // namespace halcyra::features
