// Pairing sessions between the page and phones.
//
//  - GET /pairing/qr-payload issues a fresh pairing token (expiring); payload
//    contributors (the LAN link) add what a phone needs to reach us.
//  - A link that receives a pair request calls request(); unless the device is
//    blocked, a pending confirmation is created and "pairing_request"
//    {confirmation_id, device_name} is published on /ui/events.
//  - approve(): the device is stored as paired (with the certificate the link
//    supplied, for pinning), the token's status turns paired, and the link's
//    decision callback gets true.
//  - deny(): the device id is blocked (persisted), the token is invalidated
//    (its status answers 404) and the decision callback gets false.
//
// io_context thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device_registry.h"
#include "http/event_hub.h"

namespace halcyra::core {

struct PairingStatus {
  bool paired = false;
  std::optional<std::string> device_name;
};

struct PairRequest {
  std::string device_id;
  std::string device_name;
  // PEM of the phone's certificate, stored on approval for pinning.
  std::string certificate;
  // The token the phone names in its request, if any; otherwise the token
  // current when the request arrived is used.
  std::optional<std::string> pairing_token;
  // Extra members for the event payload (e.g. a verification key).
  nlohmann::json extra = nlohmann::json::object();
  // Told once: true on approve, false on deny. Not called on cancel().
  std::function<void(bool accepted)> on_decision;
};

class PairingManager {
 public:
  using Clock = std::chrono::steady_clock;

  PairingManager(DeviceRegistry& registry, http::EventHub& events,
                 std::chrono::seconds token_lifetime = std::chrono::minutes(10));

  // Adds members to every QR payload (called in registration order).
  void add_payload_contributor(std::function<void(nlohmann::json&)> contributor);
  // New token and payload: {"pairing_token", "expires_at" (unix s), ...contributors}.
  nlohmann::json make_qr_payload();

  // nullopt: unknown, expired or invalidated token.
  std::optional<PairingStatus> status(const std::string& pairing_token);

  // Returns the confirmation id, or nullopt when the device is blocked (the
  // request is refused without asking; on_decision is not called). A repeated
  // request from a device with a pending confirmation replaces it.
  std::optional<std::string> request(PairRequest req);
  // The phone withdrew or timed out: drop the pending confirmation silently.
  void cancel(const std::string& confirmation_id);
  void cancel_device(const std::string& device_id);

  // Throw HttpError 404 for unknown or already decided confirmations.
  void approve(const std::string& confirmation_id);
  void deny(const std::string& confirmation_id);

  std::size_t pending_count() const { return pending_.size(); }

 private:
  struct Token {
    std::string value;
    Clock::time_point expires;
    PairingStatus status;
  };
  struct Pending {
    PairRequest req;
    std::string token;  // may be empty: no token was current
  };
  void purge();
  Token* find_token(const std::string& value);

  DeviceRegistry& registry_;
  http::EventHub& events_;
  std::chrono::seconds lifetime_;
  std::vector<std::function<void(nlohmann::json&)>> contributors_;
  std::deque<Token> tokens_;  // oldest first
  std::map<std::string, Pending> pending_;
};

}  // namespace halcyra::core
