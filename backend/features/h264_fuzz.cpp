// libFuzzer entry for what a phone's screen stream goes through: the NAL unit scan, the sequence
// parameter set parser, and the splitter that cuts the stream into viewers' messages. Whatever
// the bytes, nothing crashes, every message starts with a start code and stays within the size
// limit, an announced picture size is in range, and how the stream is cut into pieces on the
// way in changes nothing of what comes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "h264_sps.h"
#include "h264_stream.h"

namespace {

using halcyra::features::AnnexBSplitter;
using halcyra::features::H264Message;
using halcyra::features::PictureSize;

void check_size(const std::optional<PictureSize>& size) {
  if (size && (size->width < 1 || size->height < 1 || size->width > 16384 || size->height > 16384))
    __builtin_trap();
}

struct Run {
  std::vector<std::string> messages;
  std::uint64_t dropped = 0;
};

Run split(std::string_view stream, std::size_t piece, std::size_t max_message) {
  Run run;
  AnnexBSplitter splitter(
      [&](H264Message m) {
        const std::string& b = *m.bytes;
        if (b.empty() || b.size() > max_message) __builtin_trap();
        if (!b.starts_with(std::string_view("\0\0\1", 3)) &&
            !b.starts_with(std::string_view("\0\0\0\1", 4)))
          __builtin_trap();
        if (m.parameter_sets_only() && m.size != halcyra::features::find_sps_size(b))
          __builtin_trap();
        check_size(m.size);
        run.messages.push_back(b);
      },
      max_message);
  for (std::size_t at = 0; at < stream.size(); at += piece) splitter.feed(stream.substr(at, piece));
  splitter.flush();
  run.dropped = splitter.dropped_messages();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the rest arrives in.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)halcyra::features::scan_h264(stream);
  check_size(halcyra::features::parse_sps_size(stream));
  check_size(halcyra::features::find_sps_size(stream));

  // Far below the limit, the cut of the input must not matter.
  const Run whole = split(stream, stream.size() + 1, 1u << 20);
  const Run pieces = split(stream, piece, 1u << 20);
  if (whole.messages != pieces.messages || whole.dropped != pieces.dropped) __builtin_trap();
  // At a tiny limit, oversized pictures are dropped without harm.
  (void)split(stream, piece, 64);
  return 0;
}
