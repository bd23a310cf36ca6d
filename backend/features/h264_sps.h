// The picture size a phone's H.264 stream announces in its sequence parameter set. The bytes
// come from the phone, so every field is bounds-checked and anything out of range is refused.
#pragma once

#include <optional>
#include <string_view>

namespace halcyra::features {

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// `nal` is one sequence parameter set NAL unit from its header byte on (no start code);
// trailing bytes are allowed. The size is the decoded picture's after cropping, at most
// 16384 on each side; nullopt for anything that is not a valid SPS.
std::optional<PictureSize> parse_sps_size(std::string_view nal);

// Whether `nal` (a coded slice, types 1 and 5, from its header byte on) begins with a slice
// header that can be read: first_mb_in_slice, a slice_type (an I or SI type in an IDR picture)
// and a picture parameter set id in range. Garbage that merely looks like a slice is refused.
bool plausible_slice_header(std::string_view nal);

// The size from the last sequence parameter set in an Annex B message, if any is valid.
std::optional<PictureSize> find_sps_size(std::string_view annex_b);

}  // namespace halcyra::features
