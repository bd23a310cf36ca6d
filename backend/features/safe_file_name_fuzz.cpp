// libFuzzer entry for the names phones give the files they send: whatever the name, what is
// used on disk is one plain, valid UTF-8 path component without control, escape, bidirectional or
// invisible characters (nothing left for the shared "fit to show" cleaning to take out), not hidden
// behind trailing dots or spaces, at most 200 bytes, and cleaning it again changes nothing; a
// numbered name for a taken one stays as plain.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/shown_text.h"
#include "common/utf8.h"
#include "safe_file_name.h"

namespace {

void check_plain(const std::string& name, std::size_t max_bytes) {
  if (name.empty() || name == "." || name == ".." || name.size() > max_bytes) __builtin_trap();
  if (halcyra::valid_utf8(name) != name) __builtin_trap();
  if (halcyra::text_fit_to_show(name, halcyra::LineBreaks::drop) != name) __builtin_trap();
  if (name.front() == ' ' || name.back() == ' ' || name.back() == '.') __builtin_trap();
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto u = static_cast<unsigned char>(name[i]);
    if (u < 0x20 || u == 0x7f || u == '/' || u == '\\') __builtin_trap();
    // U+0080..U+009F, the other control characters, are C2 80..C2 9F in UTF-8.
    if (u == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wish(reinterpret_cast<const char*>(data), size);
  const std::string name = halcyra::features::safe_file_name(wish);
  check_plain(name, 200);
  if (halcyra::features::safe_file_name(name) != name) __builtin_trap();
  const int n = size > 0 ? 1 + data[0] % 100 : 1;
  check_plain(halcyra::features::numbered_file_name(name, n), 200 + 6);
  return 0;
}
