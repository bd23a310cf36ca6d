// The page's event stream "/ui/events": every frame is one JSON text
// {"type": ..., "payload": {...}} sent to every open subscriber.
//
// publish() may be called from any thread; delivery happens on the service's
// io_context. Nothing is queued for pages that are not connected.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "http/websocket.h"

namespace halcyra::http {

class EventHub : public WsEndpoint, public core::EventSink {
 public:
  void publish(const std::string& type, nlohmann::json payload) override;
  std::size_t subscriber_count() const;

  void on_open(const std::shared_ptr<WsConnection>& conn) override;
  void on_close(const std::shared_ptr<WsConnection>& conn) override;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<WsConnection>> subscribers_;
};

}  // namespace halcyra::http
