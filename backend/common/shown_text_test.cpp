#include "common/shown_text.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

// "\uXXXX" in these literals is the character's UTF-8; invalid UTF-8 is spelt in bytes.
const std::string kReplacement = "\uFFFD";

struct Case {
  const char* name;
  std::string in;
  std::string keep, as_space, drop;  // what each LineBreaks makes of `in`
};

TEST(TextFitToShow, LeavesOnlyWhatShowsItself) {
  const std::string r3 = kReplacement + kReplacement + kReplacement;
  const Case cases[] = {
      {"plain", "Lunch at 1? \u00E9t\u00E9 \u20AC \U0001F600",
       "Lunch at 1? \u00E9t\u00E9 \u20AC \U0001F600", "Lunch at 1? \u00E9t\u00E9 \u20AC \U0001F600",
       "Lunch at 1? \u00E9t\u00E9 \u20AC \U0001F600"},
      {"markup is text here", "<b>&amp;</b>", "<b>&amp;</b>", "<b>&amp;</b>", "<b>&amp;</b>"},
      {"c0 controls and del", std::string("a\0\x01\x07\x08\x7F", 6) + "b\x1F", "ab", "ab", "ab"},
      {"c1 controls", "a\u0080\u0081\u009Bb\u009F", "ab", "ab", "ab"},
      {"tab", "a\tb", "a b", "a b", "ab"},
      {"line breaks", "1\n2\r\n3\r4\v5\f6\u00857\u20288\u20299", "1\n2\n3\n4\n5\n6\n7\n8\n9",
       "1 2 3 4 5 6 7 8 9", "123456789"},
      {"csi colour", "\x1B[1;31mred\x1B[0m", "red", "red", "red"},
      {"csi private", "\x1B[?1049hx\x1B[2J", "x", "x", "x"},
      {"osc title ended by bel", "\x1B]0;pwned\aok", "ok", "ok", "ok"},
      {"osc hyperlink ended by st", "\x1B]8;;file:///etc/passwd\x1B\\link\x1B]8;;\x1B\\", "link",
       "link", "link"},
      {"osc ended by c1 st", "\x1B]2;t\u009Cok", "ok", "ok", "ok"},
      {"dcs", "\x1BPq#0;2;0;0;0\x1B\\after", "after", "after", "after"},
      {"two characters", "\x1B(Bx\x1B=y", "xy", "xy", "xy"},
      {"esc at end", "x\x1B", "x", "x", "x"},
      {"unterminated csi", "x\x1B[12;", "x", "x", "x"},
      {"unterminated osc", "x\x1B]0;title", "x", "x", "x"},
      {"bidi override", "bidi-\u202Egpj.exe\u202C", "bidi-gpj.exe", "bidi-gpj.exe", "bidi-gpj.exe"},
      {"bidi embeddings", "\u202Aa\u202Bb\u202Dc", "abc", "abc", "abc"},
      {"bidi isolates", "\u2066a\u2067b\u2068c\u2069", "abc", "abc", "abc"},
      {"bidi marks", "\u200Ea\u200Fb\u061Cc", "abc", "abc", "abc"},
      {"bom and zero width", "\uFEFFa\u200Bb\u2060c\u180Ed\u2062", "abcd", "abcd", "abcd"},
      {"joiners stay", "\U0001F469\u200D\U0001F4BB \u0645\u200C\u0647",
       "\U0001F469\u200D\U0001F4BB \u0645\u200C\u0647",
       "\U0001F469\u200D\U0001F4BB \u0645\u200C\u0647",
       "\U0001F469\u200D\U0001F4BB \u0645\u200C\u0647"},
      {"noncharacters and annotations", "a\uFFFEb\uFFFFc\uFFF9d", "abcd", "abcd", "abcd"},
      {"invalid utf8",
       "a\xFF"
       "b\xC3"
       "c\xED\xA0\x80"
       "d\xF0\x9F\x98",
       "a" + kReplacement + "b" + kReplacement + "c" + r3 + "d" + r3,
       "a" + kReplacement + "b" + kReplacement + "c" + r3 + "d" + r3,
       "a" + kReplacement + "b" + kReplacement + "c" + r3 + "d" + r3},
      // An overlong form of a control is no control, only invalid.
      {"overlong controls", "\xC0\x8A\xE0\x80\x9B", r3 + kReplacement + kReplacement,
       r3 + kReplacement + kReplacement, r3 + kReplacement + kReplacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_fit_to_show(c.in, LineBreaks::keep), c.keep);
    EXPECT_EQ(text_fit_to_show(c.in, LineBreaks::as_space), c.as_space);
    EXPECT_EQ(text_fit_to_show(c.in, LineBreaks::drop), c.drop);
    // Nothing is left to take out.
    EXPECT_EQ(text_fit_to_show(c.keep, LineBreaks::keep), c.keep);
  }
}

TEST(TextFitToShow, CutsBetweenCharactersAfterCleaning) {
  struct Cut {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Cut cuts[] = {
      {"short enough", "abc", 3, "abc"},
      {"ascii", "abcd", 3, "abc\u2026"},
      {"two-byte", "\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9\u2026"},
      {"four-byte", "\U0001F600\U0001F601", 1, "\U0001F600\u2026"},
      // What is taken out does not count, and hidden characters after the last kept one are no
      // reason for "…".
      {"hidden not counted", "\x1B[31ma\u202Eb\a", 2, "ab"},
      {"hidden after the cut", "ab\u200B\u200B", 2, "ab"},
      {"cr lf counts as one", "a\r\nb", 3, "a\nb"},
      {"nothing", "", 0, ""},
      {"zero", "a", 0, "\u2026"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_fit_to_show(c.in, LineBreaks::keep, c.max), c.out);
  }
  // A huge text is read only as far as it is kept.
  const std::string huge(8u << 20, 'x');
  EXPECT_EQ(text_fit_to_show(huge, LineBreaks::as_space, 4), "xxxx\u2026");
}

}  // namespace
}  // namespace halcyra
