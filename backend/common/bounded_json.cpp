#include "common/bounded_json.h"

namespace halcyra {

std::optional<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth,
                                                 std::size_t max_values) {
  bool refused = false;
  std::size_t values = 0;
  // The callback sees the depth of every value as it starts; discarding a too-deep container
  // keeps the parser from building it, and the flag refuses the whole document.
  auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::value || event == Event::object_start || event == Event::array_start) &&
        ++values > max_values) {
      refused = true;
      return false;
    }
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      refused = true;
      return false;
    }
    return !refused;
  };
  auto parsed = nlohmann::json::parse(text, limit, /*allow_exceptions=*/false);
  if (refused || parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace halcyra
