/*
 * Tests the camera's path from H.264 bytes to written pictures, on clips that ffmpeg encodes
 * during the run. The same fixture clip goes through H264Decoder directly and through the separate
 * decoder program, and one shared check looks at the size and colours of the output file. Other
 * cases cover refused picture sizes, an output that cannot be opened, a missing program and a
 * missing webcam device. The fixture needs ffmpeg with libx264 on the machine.
 */
#include "h264_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "camera_decoder.h"
#include "h264_stream.h"
#include "picture_sink.h"

namespace halcyra::webcam_output {
namespace {

using features::AnnexBSplitter;
using features::CameraDecoder;
using features::H264Message;
using features::open_picture_sink;
using features::picture_sink_problem;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which the callers notice through their size or picture counts.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A clip libx264 makes now: the top half red, the bottom half blue, as the phone's camera.
class WebcamOutput : public ::testing::Test {
 protected:
  static constexpr int kPictures = 10;
  // Bytes of one 320x240 I420 picture: 76800 of luma plus 38400 of chroma, 115200 in all.
  static constexpr std::size_t kFrame = 320 * 240 * 3 / 2;

  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process reuse the name, which works because TearDown removes the directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("halcyra-webcam-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    clip_ = dir_ / "clip.h264";
    out_ = dir_ / "pictures.i420";
    // The size and count must agree with kFrame and kPictures, from which the expected output size
    // is computed.
    make_clip(clip_, "320x240", 10);
  }

  // Encodes a clip of the given size, written as "WxH". With -bf 0 there are no B-frames, so no
  // picture has to wait for a later one, and -g 5 puts a key frame at least every five pictures.
  // The lower half is painted over by drawbox.
  static void make_clip(const std::filesystem::path& to, const std::string& size, int frames) {
    std::string make =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
        "'color=c=0xc81e28:s=" +
        size +
        ":r=30,drawbox=x=0:y=ih/2:w=iw:h=ih/2:"
        "color=0x1428dc:t=fill' -frames:v " +
        std::to_string(frames) +
        " -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
        "-bf 0 -g 5 -f h264 '" +
        to.string() + "'";
    // A failure here ends only this helper. When it is called from SetUp, GoogleTest then skips
    // the test body.
    ASSERT_EQ(std::system(make.c_str()), 0) << "ffmpeg (tools/install-deps) is needed";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The last picture written holds both colours where they belong.
  void expect_pictures_written() {
    // Ten pictures of 115200 bytes make 1152000. The exact size is asserted first, because the
    // lambda below indexes into the last picture.
    std::string written = read_all(out_);
    ASSERT_EQ(written.size(), kPictures * kFrame);
    // The luma plane comes first in each picture, so pixel (160, 60) of the last one is at 9 *
    // 115200 + 60 * 320 + 160. The cast to unsigned char keeps values above 127 from turning
    // negative.
    auto luma = [&](int x, int y) {
      return static_cast<int>(
          static_cast<unsigned char>(written[(kPictures - 1) * kFrame + y * 320 + x]));
    };
    // BT.601 luma of the two colours: about 86 (red) and 63 (blue).
    EXPECT_NEAR(luma(160, 60), 86, 10);
    // Row 180 is the middle of the lower half, as row 60 is of the upper. With a tolerance of 10
    // the accepted ranges are 76 to 96 and 53 to 73, so swapped halves would fail.
    EXPECT_NEAR(luma(160, 180), 63, 10);
  }

  std::filesystem::path dir_, clip_, out_;
};

TEST_F(WebcamOutput, ACameraStreamIsDecodedIntoTheSink) {
  std::string error;
  auto sink = open_picture_sink(out_.string(), error);
  ASSERT_TRUE(sink) << error;
  H264Decoder decoder;
  int pictures = 0;
  AnnexBSplitter split([&](H264Message m) {
    // Every message must decode without error, including those that yield no picture, for which
    // decode also returns empty text.
    EXPECT_EQ(decoder.decode(*m.bytes,
                             [&](int w, int h, const std::string& i420) {
                               EXPECT_EQ(sink->write(w, h, i420), "");
                               ++pictures;
                             }),
              "");
  });
  split.feed(read_all(clip_));
  split.flush();
  EXPECT_EQ(pictures, kPictures) << "every picture out at once, none held back";
  // The sink is let go before the file is read back, so the check sees the finished output.
  sink.reset();
  expect_pictures_written();
}

// What the backend does with a camera stream: the program decodes it from a pipe, fed in
// pieces, and reports each picture it wrote.
struct DecoderRun {
  int pictures = 0;
  bool ended = false;
  // Text from the ended handler, empty when the program finished well. It is separate from
  // start_error, which is filled when the program could not be started at all.
  std::string error;
  std::string start_error;
};

// Runs the decoder program over the whole stream and gathers what its handlers report. The
// handlers write into the local run by reference, so they must not be called after this function
// returns.
DecoderRun run_decoder(const std::string& program, const std::string& output,
                       const std::string& stream) {
  boost::asio::io_context io;
  DecoderRun run;
  CameraDecoder::Handlers handlers;
  handlers.picture = [&] { ++run.pictures; };
  handlers.ended = [&](const std::string& error) {
    run.ended = true;
    run.error = error;
  };
  auto decoder = CameraDecoder::start(io, program, output, std::move(handlers), run.start_error);
  if (!decoder) return run;
  // Pieces of 1000 bytes cut through messages at arbitrary places, as a pipe does. The last piece
  // is shorter: 2500 bytes go in as 1000, 1000 and 500.
  for (std::size_t at = 0; at < stream.size(); at += 1000)
    decoder->feed(std::string_view(stream).substr(at, 1000));
  decoder->finish();
  // The handle is dropped before the event loop runs, so this also checks that input already fed
  // is still delivered and reported after the owner has let go.
  decoder.reset();
  // Returns early once no work is left. If the program hangs, the 30 seconds run out and ended
  // stays false, which the tests then report.
  io.run_for(std::chrono::seconds(30));
  return run;
}

TEST_F(WebcamOutput, TheDecoderProgramWritesAndReportsEveryPicture) {
  auto run = run_decoder(HALCYRA_WEBCAM_OUTPUT_PROGRAM, out_.string(), read_all(clip_));
  ASSERT_EQ(run.start_error, "");
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.pictures, kPictures);
  expect_pictures_written();
}

// A phone gone bad sends pictures far larger than the webcam asked for: they are refused before
// anything is decoded, in the decoder and through the program, which ends with the reason.
TEST_F(WebcamOutput, PicturesLargerThanTheWebcamTakesAreRefused) {
  struct Case {
    const char* size;
    bool taken;
  };
  // The first size breaks the side limit and the second only the pixel limit. 1920x1088 is exactly
  // at the limit of 2088960 pixels, and 1080x1920 is an upright picture just below it.
  for (const Case& c : {Case{"3840x2160", false}, Case{"1104x1920", false}, Case{"1920x1088", true},
                        Case{"1080x1920", true}}) {
    auto clip = dir_ / (std::string(c.size) + ".h264");
    make_clip(clip, c.size, 2);
    H264Decoder decoder;
    int pictures = 0;
    std::string error;
    AnnexBSplitter split([&](H264Message m) {
      std::string e = decoder.decode(*m.bytes, [&](int, int, const std::string&) { ++pictures; });
      // Only the first error is kept: it names the size, while later calls on a failed decoder
      // return a shorter text without it.
      if (error.empty()) error = e;
    });
    split.feed(read_all(clip));
    split.flush();
    EXPECT_EQ(decoder.failed(), !c.taken) << c.size;
    EXPECT_EQ(pictures, c.taken ? 2 : 0) << c.size;
    if (!c.taken) {
      EXPECT_NE(error.find(std::string("(") + c.size + ") are larger than the webcam takes"),
                std::string::npos)
          << error;
    }
  }
  make_clip(clip_, "3840x2160", 3);
  auto run = run_decoder(HALCYRA_WEBCAM_OUTPUT_PROGRAM, out_.string(), read_all(clip_));
  ASSERT_EQ(run.start_error, "");
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.pictures, 0);
  EXPECT_NE(run.error.find("larger than the webcam takes"), std::string::npos) << run.error;
  // Either no file or an empty one is fine. The existence test must come first, since file_size
  // throws for a missing file.
  EXPECT_FALSE(std::filesystem::exists(out_) && std::filesystem::file_size(out_) > 0);
}

TEST_F(WebcamOutput, TheDecoderProgramSaysWhyItCannotWrite) {
  auto run = run_decoder(HALCYRA_WEBCAM_OUTPUT_PROGRAM, (dir_ / "no-such-dir" / "x").string(),
                         read_all(clip_));
  // The program itself starts normally. It is the program that finds it cannot open the output, so
  // the reason arrives through the ended handler and not as a start error.
  ASSERT_EQ(run.start_error, "");
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.pictures, 0);
  EXPECT_NE(run.error.find("Cannot open the webcam output"), std::string::npos) << run.error;
}

TEST_F(WebcamOutput, AMissingDecoderProgramIsAPlainError) {
  // With no decoder started, run_decoder returns before feeding anything, so the ended handler is
  // not called and the reason is in start_error.
  auto run = run_decoder((dir_ / "halcyra-webcam-output").string(), out_.string(), "");
  EXPECT_FALSE(run.ended);
  EXPECT_NE(run.start_error.find("decoder program halcyra-webcam-output is missing"),
            std::string::npos)
      << run.start_error;
}

TEST(WebcamSink, WithoutTheLoopbackDeviceTheProblemIsNamed) {
  // The test machine has no v4l2loopback device called "Halcyra Webcam".
  auto problem = picture_sink_problem("");
  // An assertion and not an expectation, because the next line dereferences the result.
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("Halcyra Webcam"), std::string::npos);
  EXPECT_TRUE(picture_sink_problem("/nonexistent-dir/x"));
}

}  // namespace
}  // namespace halcyra::webcam_output
