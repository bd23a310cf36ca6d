// The pairing codes the page shows as QR codes, and what became of each.
//
//  - make_qr_payload() issues a fresh code (expiring); payload contributors (the LAN links) add
//    what a phone needs to reach us.
//  - A phone's pair request belongs to the code it names, or else to the newest code still
//    waiting: claim() says which. Approval marks that code paired (its status then names the
//    device); a denial invalidates it (its status answers "unknown").
//
// io_context thread only.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra::core {

struct PairingStatus {
  bool paired = false;
  std::optional<std::string> device_name;
};

class PairingCodes {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PairingCodes(std::chrono::seconds lifetime = std::chrono::minutes(10));

  // Adds members to every QR payload (called in registration order).
  void add_payload_contributor(std::function<void(nlohmann::json&)> contributor);
  // New code and payload: {"pairing_token", "expires_at" (unix s), ...contributors}.
  nlohmann::json make_qr_payload();

  // nullopt: unknown, expired or invalidated code. Asking renews the code's lifetime: it
  // expires `lifetime` after the last status request (or its creation), not before.
  std::optional<PairingStatus> status(const std::string& pairing_token);

  // The code a pair request belongs to: `named` while it is still waiting, else (no name) the
  // newest waiting code. Empty when there is none.
  std::string claim(const std::optional<std::string>& named);
  void mark_paired(const std::string& pairing_token, const std::string& device_name);
  void invalidate(const std::string& pairing_token);

 private:
  struct Code {
    std::string value;
    Clock::time_point expires;
    PairingStatus status;
  };
  void purge();
  Code* find(const std::string& value);

  std::chrono::seconds lifetime_;
  std::vector<std::function<void(nlohmann::json&)>> contributors_;
  std::deque<Code> codes_;  // oldest first
};

}  // namespace halcyra::core
