// The page's routes over the domain and the features. Each install function registers its
// paths on the router; the handlers turn domain results into answers (domain_errors.h).
#pragma once

#include <memory>

#include "core/domain.h"
#include "http/event_hub.h"
#include "http/router.h"

namespace halcyra::features {
struct FeatureSet;
}

namespace halcyra::http {

// Pairing, the device list and removal, ringing, the URL hand-off and /ui/events.
void install_device_routes(Router& router, core::Domain& domain, std::shared_ptr<EventHub> events);
// Clipboard, files, SMS, calls, notifications, media, screen and webcam.
void install_feature_routes(Router& router, const std::shared_ptr<features::FeatureSet>& f);

}  // namespace halcyra::http
