#include "core/pairing_codes.h"

#include <algorithm>

#include "core/random_token.h"

namespace halcyra::core {

namespace {
// Enough for many open QR cards; the oldest code goes first.
constexpr std::size_t kMaxCodes = 64;
}  // namespace

PairingCodes::PairingCodes(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

void PairingCodes::add_payload_contributor(std::function<void(nlohmann::json&)> contributor) {
  contributors_.push_back(std::move(contributor));
}

void PairingCodes::purge() {
  auto now = Clock::now();
  std::erase_if(codes_, [&](const Code& c) { return c.expires <= now; });
  while (codes_.size() > kMaxCodes) codes_.pop_front();
}

PairingCodes::Code* PairingCodes::find(const std::string& value) {
  purge();
  for (auto& c : codes_) {
    if (c.value == value) return &c;
  }
  return nullptr;
}

nlohmann::json PairingCodes::make_qr_payload() {
  purge();
  Code c{random_hex(16), Clock::now() + lifetime_, {}};
  auto expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() + lifetime_).time_since_epoch())
                        .count();
  nlohmann::json payload = {{"pairing_token", c.value}, {"expires_at", expires_at}};
  codes_.push_back(std::move(c));
  while (codes_.size() > kMaxCodes) codes_.pop_front();
  for (const auto& contribute : contributors_) contribute(payload);
  return payload;
}

std::optional<PairingStatus> PairingCodes::status(const std::string& pairing_token) {
  auto* c = find(pairing_token);
  if (!c) return std::nullopt;
  // A code the page still asks about is still on screen: it stays valid while it is watched.
  c->expires = std::max(c->expires, Clock::now() + lifetime_);
  return c->status;
}

std::string PairingCodes::claim(const std::optional<std::string>& named) {
  purge();
  if (named) {
    auto* c = find(*named);
    return c && !c->status.paired ? c->value : std::string();
  }
  // The newest code still waiting is the one on screen.
  for (auto it = codes_.rbegin(); it != codes_.rend(); ++it) {
    if (!it->status.paired) return it->value;
  }
  return {};
}

void PairingCodes::mark_paired(const std::string& pairing_token, const std::string& device_name) {
  if (pairing_token.empty()) return;
  if (auto* c = find(pairing_token)) {
    c->status = PairingStatus{true, device_name};
    // Keep the answer readable for the card's next polls.
    c->expires = std::max(c->expires, Clock::now() + std::chrono::minutes(5));
  }
}

void PairingCodes::invalidate(const std::string& pairing_token) {
  if (pairing_token.empty()) return;
  std::erase_if(codes_, [&](const Code& c) { return c.value == pairing_token; });
}

}  // namespace halcyra::core
