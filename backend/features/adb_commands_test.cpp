/*
 * Checks the parsers and command builders against literal adb output, keys and touch sequences.
 * The tables hold one input and its expected line per case, with nullopt where no command may
 * result. One test goes further and runs the quoted lines through a real shell, so it needs popen
 * and a POSIX sh on the machine.
 */
#include "adb_commands.h"

#include <gtest/gtest.h>

namespace halcyra::features {
namespace {

// Covers the daemon notices, the heading, a tab with CRLF, a serial with a semicolon, one with a
// leading dash and a blank line. Only the three well-formed devices may remain, in their original
// order.
TEST(AdbDevices, ListIsParsedAndOddLinesSkipped) {
  auto got = parse_adb_devices(
      "* daemon not running; starting now at tcp:5037\n"
      "* daemon started successfully\n"
      "List of devices attached\n"
      "0123456789ABCDEF       device usb:1-1 product:panther model:Pixel_7 device:panther "
      "transport_id:1\n"
      "192.168.1.20:5555      unauthorized transport_id:2\n"
      "emulator-5554\toffline\r\n"
      "bad;serial device\n"
      "-s device\n"
      "\n");
  // Asserted, not just expected, because the lines below index the result.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].serial, "0123456789ABCDEF");
  EXPECT_EQ(got[0].state, "device");
  EXPECT_EQ(got[0].model, "Pixel_7");
  EXPECT_EQ(got[1].serial, "192.168.1.20:5555");
  EXPECT_EQ(got[1].state, "unauthorized");
  EXPECT_EQ(got[2].serial, "emulator-5554");
  EXPECT_EQ(got[2].state, "offline");
}

// The override wins although it comes second in the output. A zero side and output without a label
// both give nothing.
TEST(AdbDevices, ScreenSizePrefersTheOverride) {
  EXPECT_EQ(parse_wm_size("Physical size: 1080x2400\n"), (PictureSize{1080, 2400}));
  EXPECT_EQ(parse_wm_size("Physical size: 1440x3120\nOverride size: 1080x2340\n"),
            (PictureSize{1080, 2340}));
  EXPECT_EQ(parse_wm_size("Physical size: 0x2400\n"), std::nullopt);
  EXPECT_EQ(parse_wm_size("error: no devices/emulators found\n"), std::nullopt);
}

TEST(AdbDevices, ErrorTextIsAdbsOwnErrorLine) {
  EXPECT_EQ(adb_error_text("error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is "
                           "not set\nOtherwise check for a confirmation dialog on your device.\n"),
            "device unauthorized.");
  // The error line need not be first, and its carriage return must go.
  EXPECT_EQ(adb_error_text("* daemon started successfully\nerror: device 'x' not found\r\n"),
            "device 'x' not found");
  EXPECT_EQ(adb_error_text("Killed\n\n"), "Killed");
  EXPECT_EQ(adb_error_text(""), "");
}

struct KeyCase {
  const char* key;
  std::optional<std::string> line;
};
class AdbKeys : public testing::TestWithParam<KeyCase> {};
TEST_P(AdbKeys, BecomeSafeShellLines) {
  EXPECT_EQ(adb_key_command(GetParam().key), GetParam().line) << GetParam().key;
}
// The quote case expects ''\''' after the command: an empty quoted part, an escaped quote and
// another empty part. The literal space is refused because the viewer sends that key by its name.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdbKeys,
    testing::Values(KeyCase{"Space", "input keyevent 62"},
                    KeyCase{"Backspace", "input keyevent 67"},
                    KeyCase{"Enter", "input keyevent 66"}, KeyCase{"Tab", "input keyevent 61"},
                    KeyCase{"a", "input text 'a'"}, KeyCase{"'", "input text ''\\'''"},
                    KeyCase{";", "input text ';'"}, KeyCase{"$", "input text '$'"},
                    KeyCase{"`", "input text '`'"}, KeyCase{"\\", "input text '\\'"},
                    KeyCase{"é", std::nullopt}, KeyCase{"\n", std::nullopt},
                    KeyCase{" ", std::nullopt}, KeyCase{"ab", std::nullopt},
                    KeyCase{"Escape", std::nullopt}));

// Starts a shell for each printable character after the space, 94 in all.
TEST(AdbKeys, QuotingSurvivesAPosixShell) {
  // Whatever the character, the shell hands `input` exactly that one character.
  for (int c = 0x21; c < 0x7f; ++c) {
    std::string key(1, static_cast<char>(c));
    auto line = adb_key_command(key);
    ASSERT_TRUE(line);
    // `set --` turns the quoted text into positional parameters, so $# counts the words the shell
    // saw. Nothing is printed unless there is exactly one, and the comparison below then fails.
    std::string command = "set -- " + line->substr(std::string("input text ").size()) +
                          "; [ \"$#\" = 1 ] && printf %s \"$1\"";
    // The whole command is quoted once more for the outer shell that popen starts, so shell_quote
    // is also tried on longer text that already contains quotes.
    std::string quoted = shell_quote(command);
    FILE* p = popen(("sh -c " + quoted).c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Larger than the one byte expected, so that surplus output shows up in the comparison.
    char out[8] = {};
    std::size_t n = fread(out, 1, sizeof out, p);
    pclose(p);
    EXPECT_EQ(std::string(out, n), key) << "character " << c;
  }
}

// Each touch is an action, x and y as fractions of the screen, and a time in milliseconds.
struct GestureCase {
  const char* name;
  std::vector<std::tuple<const char*, double, double, std::int64_t>> touches;
  std::optional<std::string> line;
};
class AdbGestures : public testing::TestWithParam<GestureCase> {};
// Each touch overwrites `last`, so only the answer to the final one is compared.
TEST_P(AdbGestures, BecomeTapsAndSwipes) {
  AdbGesture g;
  std::optional<std::string> last;
  for (auto [action, x, y, t] : GetParam().touches)
    last = g.touch(action, x, y, t, PictureSize{1080, 2400});
  EXPECT_EQ(last, GetParam().line) << GetParam().name;
}
// The drag runs from 0.8 * 2399 = 1919.2, so 1919, to 0.2 * 2399 = 479.8, so 480, and takes 1300 -
// 1000 = 300 ms. The corner swipe lasts 10 ms and is raised to the minimum of 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdbGestures,
    testing::Values(
        GestureCase{
            "a click", {{"down", 0.25, 0.75, 0}, {"up", 0.25, 0.75, 80}}, "input tap 270 1799"},
        GestureCase{"a shaky click is still a tap",
                    {{"down", 0.5, 0.5, 0}, {"move", 0.505, 0.5, 20}, {"up", 0.505, 0.502, 90}},
                    "input tap 540 1200"},
        GestureCase{"a drag",
                    {{"down", 0.5, 0.8, 1000}, {"move", 0.5, 0.5, 1100}, {"up", 0.5, 0.2, 1300}},
                    "input swipe 540 1919 540 480 300"},
        GestureCase{
            "corners", {{"down", 0, 0, 0}, {"up", 1, 1, 10}}, "input swipe 0 0 1079 2399 50"},
        GestureCase{"an up without a down", {{"up", 0.5, 0.5, 0}}, std::nullopt},
        GestureCase{
            "a press still held", {{"down", 0.5, 0.5, 0}, {"move", 0.1, 0.1, 5}}, std::nullopt}));

}  // namespace
}  // namespace halcyra::features
