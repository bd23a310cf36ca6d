// What a notice may carry, checked alike by the backend and by the notifications module.
#include <system_error>

#include "common/shown_text.h"
#include "desktop/desktop_notifier.h"

namespace halcyra::desktop {

// Refuses "/a/../b", since its normal form is "/b".
bool DesktopNotifier::openable(const std::filesystem::path& file) {
  if (!file.is_absolute() || file != file.lexically_normal()) return false;
  std::error_code ec;
  // symlink_status does not follow a final link, and a missing file is not regular either. Links
  // among the directories show up below, where the canonical path differs.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return false;
  auto real = std::filesystem::canonical(file, ec);
  return !ec && real == file;
}

std::string DesktopNotifier::escape_markup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

// Cut first, escaped after: the limit counts characters as shown, and no escape is cut in half.
// 200 ampersands pass the cut and become 1000 characters.
std::string DesktopNotifier::shown_summary(const std::string& summary) {
  return escape_markup(text_fit_to_show(summary, LineBreaks::as_space, kMaxSummaryChars));
}

std::string DesktopNotifier::shown_body(const std::string& body) {
  return escape_markup(text_fit_to_show(body, LineBreaks::keep, kMaxBodyChars));
}

}  // namespace halcyra::desktop
