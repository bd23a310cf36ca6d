#include "common/bounded_json.h"

namespace halcyra {

std::optional<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  bool too_deep = false;
  // The callback sees the depth of every value as it starts; discarding a too-deep container
  // keeps the parser from building it, and the flag refuses the whole document.
  auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  auto parsed = nlohmann::json::parse(text, limit, /*allow_exceptions=*/false);
  if (too_deep || parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace halcyra
