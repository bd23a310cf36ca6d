/*
 * Decides whether a command from the page may run, refusing whatever is not expressly granted.
 * Opening a URL also depends on its argument, which must be a string that one of the fixed
 * patterns matches.
 */
#include "permission_set.h"

#include <array>

namespace halcyra {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for URL lengths.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Lets the star match nothing at first and remembers where to retry. With "a*c" and "abcbc"
      // the first c leaves text over, so the star grows until the last c ends both.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up; any pattern left besides stars means no match.
  return p == pattern.size();
}

bool url_may_be_opened(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kPatterns = {"mailto:*", "tel:*", "http://*",
                                                                "https://*"};
  for (auto pattern : kPatterns) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

Permission check_permission(std::string_view command, std::string_view window_label,
                            const nlohmann::json& args) {
  if (window_label != "main") return Permission::not_permitted;
  if (command == "show_open_dialog") return Permission::granted;
  if (command == "open_external_url") {
    const auto url = args.is_object() ? args.find("url") : args.end();
    // The object test is repeated because for other JSON types url is only the end iterator and
    // must not be dereferenced.
    if (args.is_object() && url != args.end() && url->is_string() &&
        url_may_be_opened(url->get_ref<const std::string&>())) {
      return Permission::granted;
    }
    return Permission::not_permitted;
  }
  return Permission::not_permitted;
}

}  // namespace halcyra
