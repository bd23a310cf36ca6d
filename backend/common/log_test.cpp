/*
 * Compares whole lines from format_line() at a fixed time; nothing is written to standard error.
 * The cases cover the layout, the escaping of outside text and the cut of long messages.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>

namespace halcyra::log {
namespace {

using namespace std::chrono;

const system_clock::time_point kTime =
    system_clock::time_point(seconds(1778231553)) + milliseconds(120);  // 2026-05-08T09:12:33.120Z

TEST(Log, OneLineWithTimeLevelAreaMessage) {
  EXPECT_EQ(format_line(kTime, Level::info, "link", "device abc (Pixel) connected"),
            "2026-05-08T09:12:33.120Z info  link: device abc (Pixel) connected\n");
  EXPECT_EQ(format_line(kTime, Level::warning, "pairing", "x"),
            "2026-05-08T09:12:33.120Z warn  pairing: x\n");
  // One millisecond before the epoch must round down into the previous second, not show a negative
  // fraction.
  EXPECT_EQ(format_line(system_clock::time_point(milliseconds(-1)), Level::error, "a", "b"),
            "1969-12-31T23:59:59.999Z error a: b\n");
}

TEST(Log, WhatComesFromOutsideStaysOnOneLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // In the first case a device name tries to start a log line of its own; its newline must come
  // out as a backslash and an n. The NUL case gives its length, since a C string would end at the
  // NUL.
  const Case cases[] = {
      {"newline", "Pixel\n2026-01-01T00:00:00.000Z info  link: forged",
       "Pixel\\n2026-01-01T00:00:00.000Z info  link: forged"},
      {"carriage return", "a\rb", "a\\rb"},
      {"escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"backslash", "a\\nb", "a\\\\nb"},
      {"delete", "a\x7f", "a\\x7f"},
      {"next line (C1)", "a\xc2\x85z", "a\\u0085z"},
      {"line separator", "a\xe2\x80\xa8z", "a\\u2028z"},
      {"invalid utf-8", "a\xff", "a\xef\xbf\xbd"},
      {"plain unicode", "Łódź ✓", "Łódź ✓"},
  };
  for (const auto& c : cases) {
    auto line = format_line(kTime, Level::info, "link", c.in);
    EXPECT_EQ(line, "2026-05-08T09:12:33.120Z info  link: " + c.out + "\n") << c.name;
  }
}

TEST(Log, ARunawayMessageIsCut) {
  auto line = format_line(kTime, Level::error, "http", std::string(100000, 'x'));
  // 2000 kept characters, 37 before them and the newline make 2038.
  EXPECT_LT(line.size(), 2100u);
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace halcyra::log
