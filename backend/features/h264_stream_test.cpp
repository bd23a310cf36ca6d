/*
 * Feeds hand-built H.264 bytes to the size parser, the unit scan, the slice header check and the
 * splitter, and compares what comes back. Tables of cases drive the parser, the splitter and the
 * header check; single tests cover limits, counters and the size a message carries. The splitter's
 * input and the messages expected of it are joined from the same few unit constants, so a byte
 * lost, added or moved across a cut, start codes included, shows as a difference. Messages arrive
 * through the callback while feed() or flush() runs, so they can be compared right after.
 */
#include "h264_stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace halcyra::features {
namespace {

// Takes two digits at a time; an odd last digit is left out, and empty input gives an empty
// string.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Sequence parameter sets libx264 wrote for these sizes (emulation prevention bytes included).
struct SpsCase {
  const char* name;
  const char* hex;
  // The size expected, or nullopt where the bytes must be refused.
  std::optional<PictureSize> size;
};
// H.264 codes whole 16-pixel macroblocks, so 1080 lines take 68 rows, 1088 lines, and that case
// passes only if the cropping is subtracted. Several refused cases are a good set cut short or
// given another header: 67 is type 7, 68 is type 8, and e7 has the top bit set.
const SpsCase kSpsCases[] = {
    {"high 320x640", "6764001eacd9414051b0110000030001000003003c0f162d96", PictureSize{320, 640}},
    {"high 1080p, cropped from 1088", "67640028acd940780227e5c044000003000400000300f03c60c658",
     PictureSize{1920, 1080}},
    {"baseline 720p", "6742c01fd9005005bb0110000003001000000303c0f1832480", PictureSize{1280, 720}},
    {"main 322x242, cropped on both sides", "674d400deca0a843c4446022000003000200000300781e28532c",
     PictureSize{322, 242}},
    {"high 4:4:4 1080x2400", "67f40032919b28088025bc4f8088000003000800000301e078c18cb0",
     PictureSize{1080, 2400}},
    {"cut after the profile", "6764001e", std::nullopt},
    {"cut before the size", "6764001eacd9", std::nullopt},
    {"not an SPS (a PPS header)", "6864001eacd9414051b0110000030001000003003c0f162d96",
     std::nullopt},
    {"forbidden bit set", "e764001eacd9414051b0110000030001000003003c0f162d96", std::nullopt},
    // seq_parameter_set_id with 40 leading zero bits: no valid exp-Golomb code.
    {"overlong exp-Golomb", "6742c01f0000000000ff", std::nullopt},
    {"empty", "", std::nullopt},
};

class SpsSize : public testing::TestWithParam<SpsCase> {};
TEST_P(SpsSize, IsReadOrRefused) {
  EXPECT_EQ(parse_sps_size(from_hex(GetParam().hex)), GetParam().size) << GetParam().name;
}
INSTANTIATE_TEST_SUITE_P(Cases, SpsSize, testing::ValuesIn(kSpsCases));

// A chroma unit is two luma pixels wide in 4:2:0, so 9 units would crop 18 pixels from a picture
// 16 wide.
TEST(SpsSize, CroppingLargerThanThePictureIsRefused) {
  // Baseline 16x16 (one macroblock) with a frame crop of 9 chroma units on the right.
  // bits: profile 66, constraints, level 10, sps id 0 (1), log2_max_frame_num 0 (1),
  // poc type 2 (011), refs 1 (010), gaps 0, width_mbs-1 0 (1), height-1 0 (1), frame_mbs 1,
  // direct 1, crop 1, left 0 (1), right 9 (0001010), top 0 (1), bottom 0 (1), vui 0
  std::string sps = from_hex("6742000a");
  // An exp-Golomb code is the value plus one in binary, behind one zero fewer than it has digits:
  // 9 becomes 1010, written 0001010. The 25 bits here are padded with zeros to four bytes.
  std::string bits = std::string("1") + "1" + "011" + "010" + "0" + "1" + "1" + "1" + "1" + "1" +
                     "1" + "0001010" + "1" + "1" + "0";
  while (bits.size() % 8) bits.push_back('0');
  for (std::size_t i = 0; i < bits.size(); i += 8)
    sps.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  EXPECT_EQ(parse_sps_size(sps), std::nullopt);
}

// The explicit lengths are needed here and below: built from the literal alone, a string would end
// at its first zero byte.
const std::string kSps = std::string("\x00\x00\x00\x01", 4) +
                         from_hex("6742c01fd9005005bb0110000003001000000303c0f1832480");
const std::string kPps("\x00\x00\x00\x01\x68\xCE\x3C\x80", 8);
const std::string kSei("\x00\x00\x01\x06\x05\x01\x00\x80", 8);
const std::string kAud("\x00\x00\x00\x01\x09\xF0", 6);
// 0x88 opens with the single bit 1, first_mb_in_slice 0; its other bits, 0001000, are slice type 7
// (I), and the 1 that opens 0x84 is parameter set id 0.
const std::string kIdr("\x00\x00\x01\x65\x88\x84\x00\x21", 8);   // first slice
// 0x42 opens with 010, first_mb_in_slice 1, so its top bit is clear and the splitter adds it to
// the picture under way.
const std::string kIdr2("\x00\x00\x01\x65\x42\x20\x00\x21", 8);  // second slice, same picture
// 0x9A reads as 1, 00110, 1: first_mb_in_slice 0, slice type 5 (P), parameter set id 0.
const std::string kDelta("\x00\x00\x01\x41\x9A\x02\x11", 7);
const std::string kDelta2("\x00\x00\x00\x01\x41\x9A\x04\x22", 8);

TEST(H264Scan, FindsUnitTypesBehindBothStartCodes) {
  H264Scan s = scan_h264(kSps + kPps + kIdr);
  EXPECT_TRUE(s.param_sets);
  EXPECT_TRUE(s.key_frame);
  EXPECT_FALSE(s.delta_frame);
  EXPECT_TRUE(scan_h264(kDelta2).delta_frame);
  // Nothing follows the start code, so there is no header byte to take a type from.
  EXPECT_FALSE(scan_h264(std::string("\x00\x00\x01", 3)).key_frame);
}

struct SplitCase {
  const char* name;
  std::vector<std::string> pieces;  // fed in this order
  // False shows what feed() passes on by itself.
  bool flush_at_end;
  std::vector<std::string> messages;
};

class Splitter : public testing::TestWithParam<SplitCase> {};
TEST_P(Splitter, CutsMessages) {
  std::vector<std::string> got;
  AnnexBSplitter split([&](H264Message m) { got.push_back(*m.bytes); });
  for (const auto& piece : GetParam().pieces) split.feed(piece);
  if (GetParam().flush_at_end) split.flush();
  EXPECT_EQ(got, GetParam().messages) << GetParam().name;
}

// One-byte pieces cut the input at every possible place, inside start codes too.
std::vector<std::string> bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// In the slice header cut short, 0x80 gives first_mb_in_slice 0 and then zeros without a slice
// type: the picture is dropped, and the delta after it is skipped because a key frame is awaited.
// In the bad second slice, 0x42 0xFF reads as slice type 10, above the limit of 9. The first slice
// goes with it, kIdr2 has its top bit clear and starts nothing, and the delimiter waits in front
// of the next picture, hence kAud + kIdr.
INSTANTIATE_TEST_SUITE_P(
    Cases, Splitter,
    testing::Values(
        SplitCase{"parameter sets, then pictures with SEI in front",
                  {kSps + kPps + kSei + kIdr + kDelta + kDelta2},
                  true,
                  {kSps + kPps, kSei + kIdr, kDelta, kDelta2}},
        SplitCase{"one byte at a time",
                  bytewise(kSps + kPps + kIdr + kDelta),
                  true,
                  {kSps + kPps, kIdr, kDelta}},
        SplitCase{"two slices of one picture stay together",
                  {kSps + kPps + kIdr + kIdr2 + kDelta},
                  true,
                  {kSps + kPps, kIdr + kIdr2, kDelta}},
        SplitCase{"a delimiter after a picture passes it on at once",
                  {kSps + kPps + kIdr + kAud},
                  false,
                  {kSps + kPps, kIdr}},
        SplitCase{
            "without a delimiter the last picture waits for more", {kSps + kPps + kIdr}, false, {}},
        SplitCase{"bytes before the first start code are skipped",
                  {std::string("junk") + kSps + kPps + kIdr},
                  true,
                  {kSps + kPps, kIdr}},
        SplitCase{"deltas before any key frame pass (the relay decides)",
                  {kDelta + kDelta2},
                  true,
                  {kDelta, kDelta2}},
        // Start codes back to back are empty units; the one after them still begins
        // a unit, however the bytes are cut on the way in.
        SplitCase{"empty units before a picture",
                  {kSps + kPps + std::string("\x00\x00\x01\x00\x00\x01", 6) + kIdr},
                  true,
                  {kSps + kPps, kIdr}},
        SplitCase{"empty units before a picture, one byte at a time",
                  bytewise(kSps + kPps + std::string("\x00\x00\x01\x00\x00\x01", 6) + kIdr),
                  true,
                  {kSps + kPps, kIdr}},
        // What cannot be decoded reaches no viewer, and the stream resumes at a key frame.
        SplitCase{"a slice header cut short drops its picture and the deltas after it",
                  {kSps + kPps + kIdr + std::string("\x00\x00\x01\x41\x80", 5) + kDelta + kIdr},
                  true,
                  {kSps + kPps, kIdr, kIdr}},
        SplitCase{"a key frame of P slices is dropped",
                  {kSps + kPps + std::string("\x00\x00\x01\x65\x9A\x02", 6) + kDelta + kIdr},
                  true,
                  {kSps + kPps, kIdr}},
        SplitCase{
            "a bad second slice drops the whole picture, its later slices too",
            {kSps + kPps + kIdr + std::string("\x00\x00\x01\x65\x42\xFF", 6) + kIdr2 + kAud + kIdr},
            true,
            {kSps + kPps, kAud + kIdr}},
        SplitCase{"parameter sets with an unreadable SPS are dropped",
                  {std::string("\x00\x00\x01\x67\x42\x00", 6) + kPps + kDelta + kIdr},
                  true,
                  {kIdr}},
        SplitCase{"a picture parameter set alone passes", {kPps + kIdr}, true, {kPps, kIdr}}));

// Slice headers as the splitter reads them, from the header byte on.
struct SliceCase {
  const char* name;
  std::string nal;
  bool plausible;
};
// gtest finds this by argument-dependent lookup and prints the case's name instead of dumping the
// object's bytes.
void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }
class SliceHeader : public testing::TestWithParam<SliceCase> {};
TEST_P(SliceHeader, IsReadOrRefused) {
  EXPECT_EQ(plausible_slice_header(GetParam().nal), GetParam().plausible) << GetParam().name;
}
// The splitter passes units from the header byte on, so substr() takes off a start code of three
// bytes, or four for kPps. 0x41 0x88 holds first_mb_in_slice 0 and slice type 7 and then ends,
// which leaves no bits for the parameter set id.
INSTANTIATE_TEST_SUITE_P(
    Cases, SliceHeader,
    testing::Values(SliceCase{"idr, I slice", kIdr.substr(3), true},
                    SliceCase{"idr, second slice", kIdr2.substr(3), true},
                    SliceCase{"non-idr, P slice", kDelta.substr(3), true},
                    SliceCase{"idr, P slice", std::string("\x65\x9A\x02", 3), false},
                    SliceCase{"slice type above 9", std::string("\x41\x81\x80", 3), false},
                    SliceCase{"cut after the header byte", std::string("\x65", 1), false},
                    SliceCase{"cut in the slice type", std::string("\x41\x88", 2), false},
                    SliceCase{"all zero bits", std::string("\x41\x00\x00\x00", 4), false},
                    SliceCase{"not a slice", kPps.substr(4), false},
                    SliceCase{"forbidden bit", std::string("\xE5\x88\x84", 3), false}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The units are 200000 slices and two parameter sets. Each slice has first_mb_in_slice 0 and so is
// a picture of its own; with the one parameter set group that makes 200001 messages.
TEST(Splitter, EveryUnitIsCountedAndManyTinyUnitsCostTheirBytesOnly) {
  std::size_t count = 0;
  AnnexBSplitter split([&](H264Message) { ++count; });
  std::string tiny;
  for (int i = 0; i < 200000; ++i) tiny += std::string("\x00\x00\x01\x65\x88\x84", 6);
  split.feed(kSps + kPps + tiny);
  split.flush();
  EXPECT_EQ(split.units(), 200002u);
  EXPECT_EQ(count, 200001u);
}

// There is no flush: the delimiter's start code completes the key frame's unit, which sends the
// parameter sets out first, and its header byte then releases the picture.
TEST(Splitter, ParameterSetsCarryThePictureSize) {
  std::vector<H264Message> got;
  AnnexBSplitter split([&](H264Message m) { got.push_back(std::move(m)); });
  split.feed(kSps + kPps + kIdr + kAud);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].parameter_sets_only());
  EXPECT_EQ(got[0].size, (PictureSize{1280, 720}));
  EXPECT_TRUE(got[1].scan.key_frame);
  EXPECT_FALSE(got[1].size);
}

// The slice of 107 bytes exceeds the limit of 64 and is the first drop; kDelta2 is the second,
// since a key frame is awaited by then. The parameter sets, 37 bytes together, fit.
TEST(Splitter, AnOversizedPictureIsDroppedUntilTheNextKeyFrame) {
  std::vector<std::string> got;
  AnnexBSplitter split([&](H264Message m) { got.push_back(*m.bytes); }, 64);
  std::string big = kDelta + std::string(100, '\x55');
  split.feed(kSps + kPps + kIdr + big + kDelta2 + kIdr + kDelta);
  split.flush();
  EXPECT_EQ(got, (std::vector<std::string>{kSps + kPps, kIdr, kIdr, kDelta}));
  EXPECT_EQ(split.dropped_messages(), 2u);
}

// The fourth piece of noise takes the buffer from 908 to 1208 bytes, past 1024, and the first key
// frame is lost with it. The parameter sets were already set aside and survive, so the three
// messages are that group, the later key frame and the delta.
TEST(Splitter, EndlessBytesWithoutStartCodesStayBounded) {
  std::size_t count = 0;
  AnnexBSplitter split([&](H264Message) { ++count; }, 1024);
  std::string noise(300, '\x42');
  split.feed(kSps + kPps + kIdr);
  for (int i = 0; i < 100; ++i) split.feed(noise);
  split.feed(kIdr + kDelta);
  split.flush();
  // The key frame that followed the noise is whole and goes out; nothing grew past the bound.
  EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace halcyra::features
