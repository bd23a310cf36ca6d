/*
 * Runs safe_file_name over names with direction marks, escape sequences and invisible characters,
 * comparing each result with the exact name expected.
 */
#include "safe_file_name.h"

#include <gtest/gtest.h>

namespace halcyra::features {
namespace {

// Names that would read as something else, or hide what they are: they are saved as they show.
TEST(SafeFileName, ReadsAsWhatItIs) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The last two cases leave nothing usable: once the mark is dropped, ".." is trimmed to an empty
  // string and the fallback name is returned.
  for (const Case& c : {
           // A \x escape takes in every hex digit after it, so literals below are split before a,
           // b or c; the "g" here needs no split.
           Case{"right-to-left override", "bidi-\xE2\x80\xAEgpj.exe", "bidi-gpj.exe"},
           Case{"isolates and marks",
                "a\xE2\x81\xA6"
                "b\xE2\x81\xA9\xE2\x80\x8F.txt",
                "ab.txt"},
           Case{"arabic letter mark", "x\xD8\x9C.pdf", "x.pdf"},
           Case{"escape sequence", "\x1B[31mred\x1B[0m.txt", "red.txt"},
           Case{"terminal title", "\x1B]0;owned\x07name.pdf", "name.pdf"},
           Case{"bom and zero width",
                "\xEF\xBB\xBF"
                "a\xE2\x80\x8B"
                "b\xE2\x81\xA0.txt",
                "ab.txt"},
           Case{"line separators",
                "a\xE2\x80\xA8"
                "b\xE2\x80\xA9"
                "c.txt",
                "abc.txt"},
           Case{"hidden around spaces", " \xE2\x80\x8E report.pdf\xE2\x80\x8B ", "report.pdf"},
           Case{"nothing visible", "\xE2\x80\xAE\xEF\xBB\xBF", kFallbackFileName},
           Case{"dots behind a mark", "\xE2\x80\x8F..", kFallbackFileName},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_file_name(c.in), c.out);
  }
}

}  // namespace
}  // namespace halcyra::features
