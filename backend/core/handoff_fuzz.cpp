// libFuzzer entry for the check on links a phone hands over: whatever the phone sends, only an
// http(s) link with a host and no control characters, no longer than the limit, is offered to the
// page, whole; and what a log line may say of any link (its scheme) is a short lower-case scheme
// or nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/handoff.h"

namespace {

bool is_web_scheme_prefix(const std::string& url) {
  std::string head;
  for (char c : url.substr(0, 8))
    head.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c));
  return head.starts_with("http://") || head.starts_with("https://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  halcyra::core::Handoff handoff;
  const bool offered = handoff.offer("phone1", url);
  const bool fits = url.size() <= halcyra::core::Handoff::kMaxUrl;
  if (offered != (fits && halcyra::core::Handoff::is_web_link(url))) __builtin_trap();
  if (offered) {
    if (!is_web_scheme_prefix(url)) __builtin_trap();
    for (char c : url) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) __builtin_trap();
    }
    auto pending = handoff.pending();
    if (pending["url"] != url || pending["id"] != 1) __builtin_trap();
  } else if (!handoff.pending().is_null()) {
    __builtin_trap();
  }
  const std::string scheme = halcyra::core::Handoff::scheme_of(url);
  if (scheme.size() > 32) __builtin_trap();
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) __builtin_trap();
  }
  if (!scheme.empty() && url.size() > scheme.size() && url[scheme.size()] != ':') __builtin_trap();
  return 0;
}
