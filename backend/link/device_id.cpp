/*
 * Creates and checks device ids, and turns free text into device names that peers accept. Ids are
 * random bytes written as hex, and they satisfy the validity check used for ids from outside. The
 * name cleaner filters bytes, trims, then cuts by UTF-8 character; the local host name goes
 * through it too, with a fixed name as fallback.
 */
#include "device_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace halcyra::link {

std::string generate_device_id() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop fills the rest; 16 bytes become 32
  // digits.
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) throw std::runtime_error("no random source for the device id");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (auto b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

bool is_valid_device_id(std::string_view id) {
  if (id.size() < 32 || id.size() > 38) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string sanitize_device_name(std::string_view name) {
  static constexpr std::string_view kRefused = "\"',;:.!?()[]<>";
  std::string kept;
  // Unsigned bytes matter here: as signed values, UTF-8 bytes from 0x80 up would be negative and
  // dropped as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) continue;
    if (kRefused.find(static_cast<char>(c)) != std::string_view::npos) continue;
    kept.push_back(static_cast<char>(c));
  }
  // Trim blanks.
  auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  // Cut to 32 characters, counting UTF-8 sequences as one and never splitting one.
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < kept.size() && chars < 32;) {
    auto lead = static_cast<unsigned char>(kept[i]);
    // The leading bits give the sequence length: 0xc3 >> 5 is 6, so 2 bytes; 0xe2 >> 4 is 0xe, so
    // 3. A stray continuation byte such as 0x80 gives 0.
    std::size_t len = lead < 0x80           ? 1
                      : (lead >> 5) == 0x6  ? 2
                      : (lead >> 4) == 0xe  ? 3
                      : (lead >> 3) == 0x1e ? 4
                                            : 0;
    if (len == 0 || i + len > kept.size()) break;  // broken UTF-8: keep what came before
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k) {
      // Continuation bytes must have the form 10xxxxxx.
      if ((static_cast<unsigned char>(kept[i + k]) & 0xc0) != 0x80) valid = false;
    }
    if (!valid) break;
    out.append(kept, i, len);
    i += len;
    ++chars;
  }
  // Cutting can expose a blank at the end: "broken \xff utf8" stops after "broken ", which becomes
  // "broken".
  auto last = out.find_last_not_of(' ');
  return last == std::string::npos ? std::string{} : out.substr(0, last + 1);
}

std::string local_device_name() {
  // The zeroed buffer and the size less one keep the name terminated even if it is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    // A fully qualified name shows as its first label, the way people call their machine.
    std::string_view short_name(host);
    short_name = short_name.substr(0, short_name.find('.'));
    std::string name = sanitize_device_name(short_name);
    if (!name.empty()) return name;
  }
  return "Halcyra PC";
}

}  // namespace halcyra::link
