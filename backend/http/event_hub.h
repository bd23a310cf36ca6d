// The page's event stream "/ui/events": every frame is one JSON text
// {"type": ..., "payload": {...}} sent to every open subscriber.
//
// publish() may be called from any thread; delivery happens on the service's
// io_context. Nothing is queued for pages that are not connected: what a page
// that connects late still needs (pair requests waiting for a decision) the
// owner of that state hands over through the greeting, to that page alone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "http/websocket.h"

namespace halcyra::http {

class EventHub : public WsEndpoint, public core::EventSink {
 public:
  // The events a newly connected page is sent first; called on the io_context thread when the
  // page connects.
  using Greeting = std::function<std::vector<core::UiEvent>()>;
  void set_greeting(Greeting greeting) { greeting_ = std::move(greeting); }

  void publish(core::UiEvent event) override;
  std::size_t subscriber_count() const;

  void on_open(const std::shared_ptr<WsConnection>& conn) override;
  void on_close(const std::shared_ptr<WsConnection>& conn) override;

 private:
  Greeting greeting_;  // set before the server starts
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<WsConnection>> subscribers_;
};

}  // namespace halcyra::http
