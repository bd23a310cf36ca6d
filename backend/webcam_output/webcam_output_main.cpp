// halcyra-webcam-output: started by halcyra-backend for one camera stream, never by hand, as
//   halcyra-webcam-output [<output>]
// It reads the phone camera's H.264 (Annex B) on standard input, decodes it and writes each
// picture to the V4L2 loopback device named "Halcyra Webcam", or to <output> (a file, pipe or
// V4L2 device) when one is given. It tells the backend on standard output, a line each:
//   picture <width> <height>   a picture was written
//   warning <text>             a picture could not be decoded (decoding resumes at a key frame)
//   error <text>               nothing more can be written (or the pictures are larger than the
//                              webcam takes); the program ends with status 1
// and ends with status 0 when its input ends. Decoding what a phone sends happens here, in a
// process of its own, and the codec libraries are mapped only while a camera streams.
#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "h264_decoder.h"
#include "h264_stream.h"
#include "picture_sink.h"

namespace {

void report(const std::string& line) {
  // One line, however the text came out: the backend reads line by line.
  std::string out = line;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halcyra;
  if (argc > 2 || isatty(STDIN_FILENO)) {
    std::fputs(
        "halcyra-webcam-output is started by halcyra-backend and is not meant to be run by "
        "hand\n",
        stderr);
    return 2;
  }
  std::string error;
  auto sink = features::open_picture_sink(argc == 2 ? argv[1] : "", error);
  if (!sink) {
    report("error " + error);
    return 1;
  }
  webcam_output::H264Decoder decoder;
  features::AnnexBSplitter splitter([&](features::H264Message m) {
    if (!error.empty()) return;
    std::string e = decoder.decode(*m.bytes, [&](int w, int h, const std::string& i420) {
      if (!error.empty()) return;
      error = sink->write(w, h, i420);
      if (error.empty()) report("picture " + std::to_string(w) + " " + std::to_string(h));
    });
    if (e.empty()) return;
    // Pictures larger than the webcam takes end the stream, with the reason.
    if (decoder.failed())
      error = e;
    else
      report("warning " + e);
  });
  std::string buffer(1 << 16, '\0');
  while (error.empty()) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (error.empty()) splitter.flush();
  if (!error.empty()) {
    report("error " + error);
    return 1;
  }
  return 0;
}
