// The name and phone numbers of one vCard, as phones write them: vCard 2.1 (Android's own
// export: QUOTED-PRINTABLE values with soft line breaks and a CHARSET for anything beyond
// ASCII), 3.0 and 4.0 (folded lines, backslash escapes, ENCODING=b). No Debian package reads
// all of these from C++, so this reads just what naming a conversation needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halcyra::features {

struct VCardName {
  std::string name;                  // valid UTF-8; FN, else built from N; "" when neither
  std::vector<std::string> numbers;  // TEL values as written ("tel:" of 4.0 taken off)
};

// Reads one card. Values in a character set iconv does not know, and bytes that are not
// text in the set named, come out as U+FFFD rather than being guessed.
VCardName read_vcard(std::string_view card);

}  // namespace halcyra::features
