// Events the domain tells the page about ("pairing_request", ...). The domain only publishes;
// how they reach the page (the /ui/events socket) is the web layer's business.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace halcyra::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // May be called from any thread; nothing is kept for pages that are not listening.
  virtual void publish(const std::string& type, nlohmann::json payload) = 0;
};

}  // namespace halcyra::core
