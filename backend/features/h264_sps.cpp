/*
 * Reads the picture size out of an H.264 sequence parameter set (SPS), and judges whether a NAL
 * unit looks like the start of a slice. Both strip the escape bytes first and then read fields
 * with BitReader, where a read past the end or a value out of range fails the whole parse. Fields
 * have variable length, so each one before the size must be read in order, even if its value is
 * thrown away. find_sps_size() looks for such units in a stream with start codes.
 */
#include "h264_sps.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace halcyra::features {

namespace {

constexpr int kMaxSide = 16384;
// An SPS is a few dozen bytes; scaling lists make it at most a few hundred.
constexpr std::size_t kMaxSpsBytes = 4096;

// Reads the RBSP (emulation prevention removed) bit by bit; any read past the end fails.
class BitReader {
 public:
  explicit BitReader(std::string_view bytes) : bytes_(bytes) {}

  bool bit(std::uint32_t& out) {
    if (pos_ >= bytes_.size() * 8) return false;
    out = (static_cast<unsigned char>(bytes_[pos_ / 8]) >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return true;
  }
  bool bits(int n, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      std::uint32_t b = 0;
      if (!bit(b)) return false;
      out = (out << 1) | b;
    }
    return true;
  }
  // Unsigned exp-Golomb, refused above `max`.
  bool ue(std::uint32_t max, std::uint32_t& out) {
    // Counts the zeros before the first 1 bit, then reads as many bits again. For 00101 there are
    // two zeros and the rest is 01, so the value is (4 - 1) + 1 = 4. More than 31 zeros are
    // refused, which keeps the rest within 32 bits.
    int zeros = 0;
    std::uint32_t b = 0;
    for (;;) {
      if (!bit(b)) return false;
      if (b) break;
      if (++zeros > 31) return false;
    }
    std::uint32_t rest = 0;
    if (!bits(zeros, rest)) return false;
    std::uint64_t value = ((std::uint64_t{1} << zeros) - 1) + rest;
    if (value > max) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  // Signed exp-Golomb, refused outside [-limit, limit].
  bool se(std::int32_t limit, std::int32_t& out) {
    std::uint32_t k = 0;
    // The codes alternate in sign: 1 is 1, 2 is -1, 3 is 2, 4 is -2. So the largest code for a
    // limit is twice the limit.
    if (!ue(2u * static_cast<std::uint32_t>(limit), k)) return false;
    out = (k & 1u) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Drops the 3 that an encoder puts after two zero bytes so that the payload never looks like a
// start code: 00 00 03 01 becomes 00 00 01. The zero count restarts after a dropped byte.
std::string unescape(std::string_view nal) {
  std::string out;
  out.reserve(nal.size());
  int zeros = 0;
  for (char c : nal) {
    auto b = static_cast<unsigned char>(c);
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(c);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The values are not kept, but they must be followed because they decide how many bits the list
// takes: once `next` becomes 0, no more deltas are read and the remaining entries repeat `last`.
bool skip_scaling_list(BitReader& r, int size) {
  std::int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      std::int32_t delta = 0;
      // The signed range is lopsided, -128 to 127, while se() takes one limit for both sides, so
      // 128 is refused here.
      if (!r.se(128, delta) || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

// Profiles whose SPS carries the chroma format, bit depth and scaling fields. For others these are
// absent, and reading them would shift all that follows.
bool high_profile(std::uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<PictureSize> parse_sps_size(std::string_view nal) {
  if (nal.size() < 4) return std::nullopt;
  if (nal.size() > kMaxSpsBytes) nal = nal.substr(0, kMaxSpsBytes);
  auto header = static_cast<unsigned char>(nal[0]);
  // The top bit must be zero, and the low five bits give the NAL unit type, 7 for an SPS.
  if ((header & 0x80) != 0 || (header & 0x1f) != 7) return std::nullopt;
  const std::string rbsp = unescape(nal.substr(1));
  BitReader r(rbsp);

  std::uint32_t profile = 0, skip = 0, v = 0;
  if (!r.bits(8, profile) || !r.bits(16, skip)) return std::nullopt;  // constraints, level
  if (!r.ue(31, v)) return std::nullopt;                              // seq_parameter_set_id
  std::uint32_t chroma_format = 1, separate_planes = 0;
  if (high_profile(profile)) {
    if (!r.ue(3, chroma_format)) return std::nullopt;
    if (chroma_format == 3 && !r.bit(separate_planes)) return std::nullopt;
    if (!r.ue(6, v) || !r.ue(6, v) || !r.bit(v)) return std::nullopt;  // bit depths, qpprime
    std::uint32_t matrix = 0;
    if (!r.bit(matrix)) return std::nullopt;
    if (matrix) {
      // The first six lists have 16 entries and the others 64; 4:4:4 video has four more of the
      // large ones.
      int lists = chroma_format == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        std::uint32_t present = 0;
        if (!r.bit(present)) return std::nullopt;
        if (present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  if (!r.ue(12, v)) return std::nullopt;  // log2_max_frame_num_minus4
  std::uint32_t poc_type = 0;
  if (!r.ue(2, poc_type)) return std::nullopt;
  if (poc_type == 0) {
    if (!r.ue(12, v)) return std::nullopt;
  } else if (poc_type == 1) {
    std::int32_t s = 0;
    constexpr std::int32_t kLimit = 0x7fffffff / 2;
    std::uint32_t cycle = 0;
    if (!r.bit(v) || !r.se(kLimit, s) || !r.se(kLimit, s) || !r.ue(255, cycle)) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle; ++i)
      if (!r.se(kLimit, s)) return std::nullopt;
  }
  if (!r.ue(16, v) || !r.bit(v)) return std::nullopt;  // max_num_ref_frames, gaps
  std::uint32_t width_mbs = 0, height_units = 0, frame_mbs_only = 0;
  // Sizes are coded in blocks of 16 pixels, less one, so the highest code allowed is 1023, for
  // 1024 * 16 = 16384 pixels.
  if (!r.ue(kMaxSide / 16 - 1, width_mbs) || !r.ue(kMaxSide / 16 - 1, height_units))
    return std::nullopt;
  if (!r.bit(frame_mbs_only)) return std::nullopt;
  if (!frame_mbs_only && !r.bit(v)) return std::nullopt;  // mb_adaptive_frame_field
  if (!r.bit(v)) return std::nullopt;                     // direct_8x8_inference
  std::int64_t width = (std::int64_t{width_mbs} + 1) * 16;
  // Without frame_mbs_only the height counts field rows, each worth two in the frame: a code of 33
  // gives 34 * 16 * 2 = 1088.
  std::int64_t height = (std::int64_t{height_units} + 1) * 16 * (2 - frame_mbs_only);
  std::uint32_t cropping = 0;
  if (!r.bit(cropping)) return std::nullopt;
  if (cropping) {
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (!r.ue(kMaxSide, left) || !r.ue(kMaxSide, right) || !r.ue(kMaxSide, top) ||
        !r.ue(kMaxSide, bottom))
      return std::nullopt;
    std::uint32_t chroma_array = separate_planes ? 0 : chroma_format;
    std::int64_t unit_x = (chroma_array == 1 || chroma_array == 2) ? 2 : 1;
    // Cropping is counted in chroma samples, and in fields for interlaced video. For progressive
    // 4:2:0 the unit is 2 rows, so 1088 rows with a bottom crop of 4 give 1080.
    std::int64_t unit_y = (chroma_array == 1 ? 2 : 1) * (2 - frame_mbs_only);
    width -= unit_x * (std::int64_t{left} + right);
    height -= unit_y * (std::int64_t{top} + bottom);
  }
  // Checked after cropping, as the crop may exceed the picture and field coding may double the
  // height past the limit.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  return PictureSize{static_cast<int>(width), static_cast<int>(height)};
}

bool plausible_slice_header(std::string_view nal) {
  if (nal.size() < 2) return false;
  auto header = static_cast<unsigned char>(nal[0]);
  int type = header & 0x1f;
  if ((header & 0x80) != 0 || (type != 1 && type != 5)) return false;
  // The three fields fit in a few bytes; only those are unescaped.
  const std::string rbsp = unescape(nal.substr(1, 16));
  BitReader r(rbsp);
  std::uint32_t first_mb = 0, slice_type = 0, pps_id = 0;
  // 16384 x 16384 pixels are 2^20 macroblocks.
  if (!r.ue(1u << 20, first_mb) || !r.ue(9, slice_type) || !r.ue(255, pps_id)) return false;
  if (type == 5 && slice_type % 5 != 2 && slice_type % 5 != 4) return false;
  return true;
}

// When several SPS are present, the last one that parses wins; a broken one leaves the earlier
// size in place.
std::optional<PictureSize> find_sps_size(std::string_view b) {
  std::optional<PictureSize> found;
  std::size_t p = 0;
  // Leaves at least one byte after the start code, so b[start] below exists.
  while (p + 3 < b.size()) {
    if (b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 1) {
      ++p;
      continue;
    }
    std::size_t start = p + 3;
    std::size_t end = b.find(std::string_view("\0\0\1", 3), start);
    if (end == std::string_view::npos) end = b.size();
    if ((static_cast<unsigned char>(b[start]) & 0x1f) == 7) {
      if (auto size = parse_sps_size(b.substr(start, end - start))) found = size;
    }
    // Goes on at the next start code itself, or ends the loop if there was none.
    p = end;
  }
  return found;
}

}  // namespace halcyra::features
