/*
 * Runs a generated clip through splitter, decoder and file sink, then checks the number, size and
 * colours of the pictures written. A second test covers the errors when no sink can be opened. The
 * first test needs an ffmpeg program with libx264 on the path.
 */
#include "webcam_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "h264_stream.h"

namespace halcyra::features {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A clip libx264 makes now: the top half red, the bottom half blue, as the phone's camera.
TEST(WebcamOutput, ACameraStreamIsDecodedIntoTheSink) {
  // The process id keeps runs apart, which matters because the sink appends to an existing file.
  auto dir =
      std::filesystem::temp_directory_path() / ("halcyra-webcam-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto clip = dir / "clip.h264";
  auto out = dir / "pictures.i420";
  // No B-frames means pictures leave in decoding order; a key frame at least every five pictures
  // makes the clip cross into a second group.
  std::string make =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
      "'color=c=0xc81e28:s=320x240:r=30,drawbox=x=0:y=120:w=320:h=120:"
      "color=0x1428dc:t=fill' -frames:v 10 -c:v libx264 -pix_fmt yuv420p "
      "-bf 0 -g 5 -f h264 '" +
      clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << "ffmpeg (tools/install-deps) is needed";

  std::string error;
  auto sink = open_picture_sink(out.string(), error);
  ASSERT_TRUE(sink) << error;
  H264Decoder decoder;
  int pictures = 0;
  AnnexBSplitter split([&](H264Message m) {
    EXPECT_EQ(decoder.decode(*m.bytes,
                             [&](int w, int h, const std::string& i420) {
                               EXPECT_EQ(sink->write(w, h, i420), "");
                               ++pictures;
                             }),
              "");
  });
  split.feed(read_all(clip));
  split.flush();
  EXPECT_EQ(pictures, 10) << "every picture out at once, none held back";
  sink.reset();

  std::string written = read_all(out);
  const std::size_t frame = 320 * 240 * 3 / 2;
  ASSERT_EQ(written.size(), 10 * frame);
  auto luma = [&](int x, int y) {
    // Reads from the tenth picture, which starts at 9 * 115200. The unsigned cast keeps bright
    // values from turning negative.
    return static_cast<int>(static_cast<unsigned char>(written[9 * frame + y * 320 + x]));
  };
  // BT.601 luma of the two colours: about 86 (red) and 63 (blue).
  EXPECT_NEAR(luma(160, 60), 86, 10);
  // Row 180 lies in the lower box, which starts at 120; the margin of 10 allows for compression
  // loss.
  EXPECT_NEAR(luma(160, 180), 63, 10);
  std::filesystem::remove_all(dir);
}

// An empty path selects the search by name. The other path fails because opening creates a missing
// file but not its directory.
TEST(WebcamOutput, WithoutTheLoopbackDeviceTheProblemIsNamed) {
  // The test machine has no v4l2loopback device called "Halcyra Webcam".
  auto problem = picture_sink_problem("");
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("Halcyra Webcam"), std::string::npos);
  EXPECT_TRUE(picture_sink_problem("/nonexistent-dir/x"));
}

}  // namespace
}  // namespace halcyra::features
