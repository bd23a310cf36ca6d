// A paired device as the page sees it (GET /pairing/devices).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halcyra::core {

// What the phone last said of its battery; each report is whole, so what it left out is
// unknown (null for the page), not carried over from an earlier report.
struct BatteryState {
  std::optional<int> level;  // percent
  std::optional<bool> charging;
  std::optional<bool> low;  // the phone's own low-battery warning is on
};

struct Device {
  std::string id;
  std::string device_name;
  bool connected = false;  // a live link exists
  BatteryState battery;    // unknown until the phone reports it
};

inline nlohmann::json or_null(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

inline nlohmann::json to_json(const Device& d) {
  return {{"id", d.id},
          {"device_name", d.device_name},
          {"connected", d.connected},
          {"battery_level", or_null(d.battery.level)},
          {"battery_charging", or_null(d.battery.charging)},
          {"battery_low", or_null(d.battery.low)}};
}

}  // namespace halcyra::core
