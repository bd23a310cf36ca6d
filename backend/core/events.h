// Events the domain tells the page about (core/ui_events.h lists them). The domain only
// publishes; how they reach the page (the /ui/events socket) is the web layer's business.
#pragma once

#include "core/ui_events.h"

namespace halcyra::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // May be called from any thread; nothing is kept for pages that are not listening.
  virtual void publish(UiEvent event) = 0;
};

}  // namespace halcyra::core
