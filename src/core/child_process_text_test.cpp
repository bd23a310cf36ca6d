/*
 * Pins the exact bytes that the decoder, the line splitter and the trimmer produce. Decoding is
 * driven by a table, with each row run as its own test. The splitter tests pass pieces to one
 * splitter and look at the collected lines, so they also cover what it carries from one call to
 * the next.
 */
#include "core/child_process_text.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

// The strings are built from C literals, so a row with a NUL byte would be cut short there.
struct DecodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Keeps the case names readable in test listings.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

const std::string R = "\xEF\xBF\xBD";

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, ReplacesMaximalSubparts) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().input), GetParam().expected) << GetParam().name;
}

// A hex escape takes in every hex digit after it, so one literal is split before its "b". In the
// surrogate row, ED allows a second byte only up to 9F; A0 is refused and the three bytes are
// replaced one by one. Tests are named by index because the row names contain spaces, which test
// names may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8,
    ::testing::Values(
        DecodeCase{"ascii", "plain\r\n", "plain\r\n"},
        DecodeCase{"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"lone continuation bytes",
                   "a\x80\xBF"
                   "b",
                   "a" + R + R + "b"},
        DecodeCase{"never-valid lead bytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
        DecodeCase{"overlong two bytes", "\xC0\xAF", R + R},
        DecodeCase{"truncated three-byte sequence is one subpart", "\xE2\x82x", R + "x"},
        DecodeCase{"truncated four-byte sequence is one subpart", "\xF0\x9F\x98", R},
        DecodeCase{"overlong three bytes", "\xE0\x80\x80", R + R + R},
        DecodeCase{"surrogate", "\xED\xA0\x80", R + R + R},
        DecodeCase{"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        // Unicode's own example (Table 3-8): 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
        DecodeCase{"unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        DecodeCase{"cut at end", "ok\xE2", "ok" + R}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(LineSplitter, KeepsTerminatorsAndLeavesTheUnterminatedTail) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  splitter.feed("one\ntw", lines);
  // Only "\n" ends a line, so the "\r" waits with "two" until the next call completes it.
  splitter.feed("o\r", lines);
  splitter.feed("\nthree", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\r\n"}));
  EXPECT_EQ(splitter.finish(), "three");
  EXPECT_EQ(splitter.finish(), "");
}

TEST(LineSplitter, CutsOverlongLines) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  // The input is six bytes over the limit: the first kMaxLine go out as a cut line, and five x's
  // and the newline form the second.
  splitter.feed(std::string(LineSplitter::kMaxLine + 5, 'x') + "\n", lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLine);
  EXPECT_EQ(lines[1], "xxxxx\n");
}

TEST(TrimAsciiSpace, TrimsBothEnds) {
  EXPECT_EQ(trim_ascii_space(" \r\n\tERROR: x \r\n"), "ERROR: x");
  EXPECT_EQ(trim_ascii_space(" \n "), "");
}

}  // namespace
}  // namespace halcyra
