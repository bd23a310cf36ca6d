#pragma once
// One feature of the simulated phone (notifications, SMS, telephony, media): the packets it
// answers as the Android app does, and the script commands that make it act.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra::phone {

// What a feature may do on the link: send a packet, print an "event ..." line, send a packet
// with a payload (offered on a port of ours, as the app does; `done` hears whether the desktop
// fetched it all); or with shared data as its payload (an error text, empty when offered).
struct PhoneLinkSide {
  std::function<bool(const std::string& type, const nlohmann::json& body)> send;
  std::function<void(const std::string& line)> emit;
  std::function<bool(const std::string& type, const nlohmann::json& body, std::string payload,
                     std::function<void(bool fetched)> done)>
      send_payload;
  std::function<std::string(const std::string& type, const nlohmann::json& body,
                            std::shared_ptr<const std::string> data)>
      send_data;
};

class PhoneFeature {
 public:
  virtual ~PhoneFeature() = default;
  // Packet types it consumes and sends, for our identity.
  virtual std::vector<std::string> incoming() const = 0;
  virtual std::vector<std::string> outgoing() const = 0;
  // A packet from the paired desktop; false when it is not this feature's.
  virtual bool on_packet(const std::string& type, const nlohmann::json& body) = 0;
  // A script command (`words[0]` is its name); false when it is not this feature's. `rest` is
  // the line after the command word. A failure is reported in `error`.
  virtual bool command(const std::vector<std::string>& words, const std::string& rest,
                       std::string& error) = 0;
};

// The command's argument as a JSON object, or an error.
inline nlohmann::json json_argument(const std::string& text, std::string& error) {
  auto body = nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    error = "argument is not a JSON object";
    return nlohmann::json::object();
  }
  return body;
}

// The body of a real-shaped packet of tests/fixtures/phone_packets (`name` without ".json"), or
// an error.
inline nlohmann::json fixture_body(const std::string& name, std::string& error) {
  if (name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
    error = "not a fixture name: " + name;
    return nlohmann::json::object();
  }
  std::ifstream in(std::filesystem::path(HALCYRA_PHONE_FIXTURES) / (name + ".json"));
  auto packet = nlohmann::json::parse(in, nullptr, false);
  if (!in || packet.is_discarded() || !packet.is_object() || !packet.contains("body") ||
      !packet["body"].is_object()) {
    error = "no fixture packet named " + name;
    return nlohmann::json::object();
  }
  return packet["body"];
}

}  // namespace halcyra::phone
