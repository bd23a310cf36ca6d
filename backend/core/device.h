// A paired device as the page sees it (GET /pairing/devices).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halcyra::core {

struct Device {
  std::string id;
  std::string device_name;
  bool connected = false;            // a live link exists
  bool is_remote = false;            // false for LAN links
  std::optional<int> battery_level;  // percent, unknown until the phone reports it
};

inline nlohmann::json to_json(const Device& d) {
  return {{"id", d.id},
          {"device_name", d.device_name},
          {"connected", d.connected},
          {"is_remote", d.is_remote},
          {"battery_level", d.battery_level ? nlohmann::json(*d.battery_level) : nlohmann::json()}};
}

}  // namespace halcyra::core
