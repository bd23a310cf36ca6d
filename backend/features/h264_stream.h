// H.264 Annex B byte streams cut into the messages viewers get: one access unit (a coded
// picture with the SEI and delimiters in front of it) or one group of parameter sets each.
// Each message is one immutable buffer, shared by every viewer that is sent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "h264_sps.h"

namespace halcyra::features {

// What one message holds, by NAL unit type: 5 (IDR slice), 1 (non-IDR slice), 7 and 8.
struct H264Scan {
  bool key_frame = false;
  bool delta_frame = false;
  bool param_sets = false;
  bool sequence_params = false;  // type 7 among them
};
H264Scan scan_h264(std::string_view annex_b);

struct H264Message {
  std::shared_ptr<const std::string> bytes;
  H264Scan scan;
  // The picture size of the message's sequence parameter set, when it holds a valid one.
  std::optional<PictureSize> size;

  bool parameter_sets_only() const {
    return scan.param_sets && !scan.key_frame && !scan.delta_frame;
  }
};

// Splits a stream that arrives in arbitrary pieces. What cannot be decoded is dropped here,
// not handed to every viewer: a picture with a slice header that cannot be read, a group of
// parameter sets whose sequence parameter set cannot be read; the stream then resumes at the
// next key frame. A unit is known to be complete when the
// next start code arrives; a producer that ends each access unit with a delimiter (type 9)
// therefore has every picture passed on at once, and one that does not can call flush() when
// its input has been quiet for a moment.
// Not thread-safe: one producer feeds it.
class AnnexBSplitter {
 public:
  using Output = std::function<void(H264Message)>;

  // Pictures (or parameter-set groups) larger than `max_message` are dropped too.
  explicit AnnexBSplitter(Output out, std::size_t max_message = 8u << 20);

  void feed(std::string_view bytes);
  // Takes the unit under way as complete and passes on what is whole. For the end of a
  // stream, or a producer that has gone quiet.
  void flush();
  // Forgets everything under way (a new stream follows).
  void reset();

  std::uint64_t dropped_messages() const { return dropped_; }
  // NAL units taken from the stream so far, empty ones included: the work it has cost.
  std::uint64_t units() const { return units_; }

 private:
  void unit_done(std::size_t begin, std::size_t end);
  void emit_picture();
  void emit_param_sets();
  void emit(std::string&& bytes, bool picture);

  Output out_;
  std::size_t max_message_;
  std::string buf_;            // bytes of the unit under way (from its start code on)
  std::size_t scan_from_ = 0;  // where the search for the next start code resumes
  bool in_unit_ = false;       // buf_ starts with a start code
  std::string picture_;        // slices of the picture under way
  std::string prefix_;         // SEI / delimiters waiting for the next picture
  std::string param_sets_;     // parameter sets waiting to go out as one group
  bool dropping_ = false;      // the picture under way is dropped
  bool wait_key_ = false;      // after a dropped picture: skip deltas
  std::uint64_t dropped_ = 0;
  std::uint64_t units_ = 0;
};

}  // namespace halcyra::features
