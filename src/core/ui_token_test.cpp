/*
 * Checks the token's form, that its value stays out of the log, that repeated calls differ, and
 * that the state object returns it unchanged.
 */
#include "ui_token.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace halcyra {
namespace {

TEST(UiToken, IsSixtyFourLowerHexAndLogsOnlyItsLength) {
  // Capturing keeps the message from the test output and lets its whole text be compared.
  testing::internal::CaptureStderr();
  std::string token = generate_ui_token();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(log, "[auth] generated UI token (64 bytes)\n");
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(UiToken, DiffersBetweenGenerations) {
  std::set<std::string> seen;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) seen.insert(generate_ui_token());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.size(), 50u);
}

TEST(UiToken, HexIsHighNibbleFirst) {
  // 0x0f shows that a leading zero is kept, and 0xa5 would expose swapped halves.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa5ff");
}

TEST(UiToken, StateAnswersTheSameCopyEveryTime) {
  const UiTokenState state(std::string(64, 'a'));
  const std::string token = get_ui_token(state);
  const std::string again = get_ui_token(state);
  EXPECT_EQ(token, std::string(64, 'a'));
  EXPECT_EQ(token, again);
}

}  // namespace
}  // namespace halcyra
