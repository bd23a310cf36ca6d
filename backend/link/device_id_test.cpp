/*
 * Pins down the id format and the name cleaning with literal examples. Ids are tested both as
 * generated and at the edges of the accepted lengths and characters. Names run through one
 * parameterised test, and the local host name is checked against the same cleaner.
 */
#include "device_id.h"

#include <gtest/gtest.h>

#include <set>

namespace halcyra::link {
namespace {

TEST(DeviceId, GeneratedIdsAre32LowerCaseHexAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = generate_device_id();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_TRUE(is_valid_device_id(id));
    seen.insert(id);
  }
  // A repeated id would leave the set with fewer than 20 entries.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(DeviceId, Validity) {
  // 36 characters plus two underscores make 38, the longest accepted length.
  EXPECT_TRUE(is_valid_device_id("_bc33d35f_bfe0_49b0_aa05_b877ffc37a70_"));
  EXPECT_TRUE(is_valid_device_id("bc33d35f-bfe0-49b0-aa05-b877ffc37a70"));
  EXPECT_FALSE(is_valid_device_id("0123456789abcdef"));                         // old 16-char ids
  EXPECT_FALSE(is_valid_device_id("0123456789abcdef0123456789abcdef0123456"));  // 39
  // 31 digits and a newline make 32, so the length passes and only the character check can refuse
  // it; the next line does the same with a dot.
  EXPECT_FALSE(is_valid_device_id("0123456789abcdef0123456789abcde\n"));
  EXPECT_FALSE(is_valid_device_id("0123456789abcdef0123456789abcde."));
}

struct NameCase {
  const char* in;
  const char* out;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << "expecting '" << c.out << "'"; }

class DeviceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceName, IsSanitised) { EXPECT_EQ(sanitize_device_name(GetParam().in), GetParam().out); }

// The 36-character name keeps its 26 letters and six digits, 32 in all. Control characters vanish
// without leaving a blank, and accented letters count as one character each. Cases are named by
// index because test names may not contain the punctuation found in the inputs.
INSTANTIATE_TEST_SUITE_P(Names, DeviceName,
                         ::testing::Values(NameCase{"Pixel 8", "Pixel 8"},
                                           NameCase{"Bob's phone (work)", "Bobs phone work"},
                                           NameCase{"\"';:.!?()[]<>,", ""},
                                           NameCase{"  spaced  ", "spaced"},
                                           NameCase{"tab\there\n", "tabhere"},
                                           NameCase{"abcdefghijklmnopqrstuvwxyz0123456789",
                                                    "abcdefghijklmnopqrstuvwxyz012345"},
                                           NameCase{"Téléphone ☎", "Téléphone ☎"},
                                           NameCase{"broken \xff utf8", "broken"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(DeviceName, LocalNameIsUsable) {
  std::string name = local_device_name();
  EXPECT_FALSE(name.empty());
  // Cleaning a clean name must change nothing, and this holds for the fallback name as well.
  EXPECT_EQ(sanitize_device_name(name), name);
}

}  // namespace
}  // namespace halcyra::link
