// What the PC asks of a paired phone as soon as it is reachable (right after pairing, and on
// every reconnect), so the page shows the phone's state without the user asking: its current
// notifications, its conversations, its media players and its battery. Each request goes only
// to a phone that takes that packet type; the answers are the feature models' business.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phone_port.h"

namespace halcyra::features {

// The requests, in the order they are sent.
const std::vector<std::pair<std::string, nlohmann::json>>& first_sync_requests();

// Sends them to `device_id`; returns how many went out.
int request_first_sync(PhonePort& port, const std::string& device_id);

}  // namespace halcyra::features
