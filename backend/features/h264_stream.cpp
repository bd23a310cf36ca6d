#include "h264_stream.h"

#include <algorithm>

namespace halcyra::features {

namespace {

constexpr std::string_view kStartCode("\0\0\1", 3);

int unit_type(std::string_view unit, std::size_t header) {
  return static_cast<unsigned char>(unit[header]) & 0x1f;
}

// Where the header byte of a unit that begins with a start code is.
std::size_t header_at(std::string_view unit) { return unit.size() > 2 && unit[2] == 1 ? 3 : 4; }

}  // namespace

H264Scan scan_h264(std::string_view b) {
  H264Scan out;
  const std::size_t n = b.size();
  std::size_t p = 0;
  while (p + 3 < n) {
    std::size_t start = 0;
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1)
      start = p + 3;
    else if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1)
      start = p + 4;
    if (start == 0 || start >= n) {
      ++p;
      continue;
    }
    int type = static_cast<unsigned char>(b[start]) & 0x1f;
    if (type == 5) out.key_frame = true;
    if (type == 1) out.delta_frame = true;
    if (type == 7 || type == 8) out.param_sets = true;
    if (type == 7) out.sequence_params = true;
    p = start + 1;
  }
  return out;
}

AnnexBSplitter::AnnexBSplitter(Output out, std::size_t max_message)
    : out_(std::move(out)), max_message_(max_message) {}

void AnnexBSplitter::reset() {
  buf_.clear();
  scan_from_ = 0;
  in_unit_ = false;
  picture_.clear();
  prefix_.clear();
  param_sets_.clear();
  dropping_ = false;
  wait_key_ = false;
}

void AnnexBSplitter::feed(std::string_view bytes) {
  buf_.append(bytes);
  // Where the unit under way begins in buf_: what lies before it is handed on, and erased once
  // at the end, so a piece of many tiny units costs as much as their bytes, no more.
  std::size_t base = 0;
  for (;;) {
    std::size_t i = std::string_view(buf_).find(kStartCode, scan_from_);
    if (i == std::string_view::npos) {
      // The last two bytes may begin a start code that the next piece completes; never look
      // back before where the search stood, or how the stream was cut into pieces would decide
      // where units begin.
      scan_from_ = std::max(scan_from_, buf_.size() >= 2 ? buf_.size() - 2 : 0);
      break;
    }
    std::size_t code = (i > base && buf_[i - 1] == 0) ? i - 1 : i;
    if (in_unit_ && code > base) unit_done(base, code);
    // Bytes before the first start code belong to no unit.
    base = code;
    in_unit_ = true;
    std::size_t header = i + 3;
    // A start code right after this one ends an empty unit: the search starts at the header.
    scan_from_ = header;
    // A delimiter, parameter set or SEI starts the next access unit: the picture before it is
    // whole now, without waiting for the end of this unit.
    if (buf_.size() > header) {
      int type = unit_type(buf_, header);
      if (type == 9 || type == 7 || type == 8 || type == 6) emit_picture();
    }
  }
  buf_.erase(0, base);
  scan_from_ -= std::min(scan_from_, base);
  if (buf_.size() > max_message_) {
    // No start code in sight: not a stream we can follow. Resume at the next key frame.
    buf_.clear();
    scan_from_ = 0;
    in_unit_ = false;
    picture_.clear();
    dropping_ = false;
    wait_key_ = true;
    ++dropped_;
  }
}

void AnnexBSplitter::flush() {
  if (in_unit_ && !buf_.empty()) unit_done(0, buf_.size());
  buf_.clear();
  scan_from_ = 0;
  in_unit_ = false;
  emit_picture();
  emit_param_sets();
}

void AnnexBSplitter::unit_done(std::size_t begin, std::size_t end) {
  ++units_;
  std::string_view unit = std::string_view(buf_).substr(begin, end - begin);
  std::size_t header = header_at(unit);
  if (unit.size() <= header) return;
  int type = unit_type(unit, header);
  if (type == 7 || type == 8) {
    emit_picture();
    if (param_sets_.size() + unit.size() > max_message_) return;
    param_sets_.append(unit);
  } else if (type == 1 || type == 5) {
    // first_mb_in_slice is 0 exactly when its exp-Golomb code is the single bit 1.
    bool first_slice = unit.size() > header + 1 && (unit[header + 1] & 0x80) != 0;
    // The later slices of a dropped picture start nothing: only a first slice does.
    if ((picture_.empty() && !dropping_) || first_slice) {
      emit_picture();
      emit_param_sets();
      picture_ = std::move(prefix_);
      prefix_.clear();
      dropping_ = false;
    }
    if (dropping_) return;
    if (picture_.size() + unit.size() > max_message_ ||
        !plausible_slice_header(unit.substr(header))) {
      picture_.clear();
      dropping_ = true;
      wait_key_ = true;
      ++dropped_;
      return;
    }
    picture_.append(unit);
  } else if (type == 10 || type == 11 || type == 12) {
    // End of sequence or stream, filler: they close the picture they follow.
    if (!picture_.empty() && picture_.size() + unit.size() <= max_message_) picture_.append(unit);
  } else {
    emit_picture();
    if (prefix_.size() + unit.size() <= max_message_) prefix_.append(unit);
  }
}

void AnnexBSplitter::emit_picture() {
  if (picture_.empty()) return;
  std::string bytes = std::move(picture_);
  picture_.clear();
  emit(std::move(bytes), true);
}

void AnnexBSplitter::emit_param_sets() {
  if (param_sets_.empty()) return;
  std::string bytes = std::move(param_sets_);
  param_sets_.clear();
  emit(std::move(bytes), false);
}

void AnnexBSplitter::emit(std::string&& bytes, bool picture) {
  H264Message m;
  m.scan = scan_h264(bytes);
  if (picture) {
    if (m.scan.key_frame)
      wait_key_ = false;
    else if (wait_key_) {
      ++dropped_;
      return;
    }
  } else {
    m.size = find_sps_size(bytes);
    if (m.scan.sequence_params && !m.size) {
      // A sequence parameter set nobody can read: the pictures after it cannot be decoded.
      wait_key_ = true;
      ++dropped_;
      return;
    }
  }
  m.bytes = std::make_shared<const std::string>(std::move(bytes));
  out_(std::move(m));
}

}  // namespace halcyra::features
