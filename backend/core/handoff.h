// The URL a phone handed over, served by GET /handoff/pending as null or
// {"id", "url"}. A newer hand-off replaces the older one; ids only grow.
//
// Only web links reach the page: http or https with a host, at most kMaxUrl
// bytes. Whatever else a phone sends (javascript:, file:, data:, smb: ...,
// or a link too long) is dropped here, so the page and the host are not the
// first to see it. A link is offered whole or not at all: one cut short is
// another link, which the phone never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyra::core {

class Handoff {
 public:
  // Longer than any link a browser or a phone gives.
  static constexpr std::size_t kMaxUrl = 8192;

  // False, and nothing changes, when `url` is not a web link or is too long.
  bool offer(std::string device_id, std::string url) {
    if (url.size() > kMaxUrl || !is_web_link(url)) return false;
    current_ = Entry{++next_id_, std::move(device_id), std::move(url)};
    return true;
  }
  nlohmann::json pending() const {
    if (!current_) return nullptr;
    return {{"id", current_->id}, {"url", current_->url}};
  }

  // "http://" or "https://" (scheme in any case) and a non-empty host, with no
  // control characters anywhere.
  static bool is_web_link(std::string_view url) {
    for (char c : url) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) return false;
    }
    auto scheme = scheme_of(url);
    if (scheme != "http" && scheme != "https") return false;
    auto rest = url.substr(scheme.size() + 1);
    if (rest.substr(0, 2) != "//") return false;
    auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
    // The host ends at the port, except inside an IPv6 literal.
    auto host = authority.front() == '[' ? authority.substr(0, authority.find(']') + 1)
                                         : authority.substr(0, authority.find(':'));
    return !host.empty() && host != "[]";
  }

  // The lower-cased scheme of `url`, or "" when it has none. Log lines about a
  // dropped link name only this: the rest of a link may carry secrets.
  static std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > 32) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = url[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!letter && !(i > 0 && other)) return {};
      scheme.push_back(letter ? static_cast<char>(c | 0x20) : c);
    }
    return scheme;
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::string device_id;
    std::string url;
  };
  std::optional<Entry> current_;
  std::uint64_t next_id_ = 0;
};

}  // namespace halcyra::core
