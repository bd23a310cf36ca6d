// The URL a phone handed over, served by GET /handoff/pending as null or
// {"id", "url"}. A newer hand-off replaces the older one; ids only grow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halcyra::core {

class Handoff {
 public:
  void offer(std::string device_id, std::string url) {
    current_ = Entry{++next_id_, std::move(device_id), std::move(url)};
  }
  nlohmann::json pending() const {
    if (!current_) return nullptr;
    return {{"id", current_->id}, {"url", current_->url}};
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::string device_id;
    std::string url;
  };
  std::optional<Entry> current_;
  std::uint64_t next_id_ = 0;
};

}  // namespace halcyra::core
