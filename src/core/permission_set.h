// Which component commands the page may call. The host's own get_ui_token needs
// no entry. Fixed at build time.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace halcyra {

// "*" stands for any run of characters (including none); everything else must
// match exactly, case included.
bool glob_match(std::string_view pattern, std::string_view text);

// True when one of "mailto:*", "tel:*", "http://*", "https://*" matches.
bool url_may_be_opened(std::string_view url);

enum class Permission { granted, not_permitted };

// `window_label` is the calling window; only "main" holds grants.
Permission check_permission(std::string_view command, std::string_view window_label,
                            const nlohmann::json& args);

}  // namespace halcyra
