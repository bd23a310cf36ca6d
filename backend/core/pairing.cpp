/*
 * Runs pairing from QR code to decision. make_qr_payload issues a token, request ties a phone's
 * wish to pair to a token and publishes it under a confirmation id, and approve or deny settles
 * that id, updates the registry and tells the link. Tokens and pending requests are separate: a
 * request can exist without a token, and a token may expire while its request waits.
 */
#include "core/pairing.h"

#include <algorithm>

#include "core/random_token.h"
#include "http/http_error.h"

namespace halcyra::core {

namespace {
// Enough for many open QR cards; the oldest token goes first.
constexpr std::size_t kMaxTokens = 64;
constexpr std::size_t kMaxPending = 32;
}  // namespace

PairingManager::PairingManager(DeviceRegistry& registry, http::EventHub& events,
                               std::chrono::seconds token_lifetime)
    : registry_(registry), events_(events), lifetime_(token_lifetime) {}

void PairingManager::add_payload_contributor(std::function<void(nlohmann::json&)> contributor) {
  contributors_.push_back(std::move(contributor));
}

// Runs before each lookup or issue, so an expired token is not found even though no timer removes
// it.
void PairingManager::purge() {
  auto now = Clock::now();
  tokens_.erase(std::remove_if(tokens_.begin(), tokens_.end(),
                               [&](const Token& t) { return t.expires <= now; }),
                tokens_.end());
  while (tokens_.size() > kMaxTokens) tokens_.pop_front();
}

// The pointer leads into tokens_, so use it before anything adds or removes tokens.
PairingManager::Token* PairingManager::find_token(const std::string& value) {
  purge();
  for (auto& t : tokens_) {
    if (t.value == value) return &t;
  }
  return nullptr;
}

nlohmann::json PairingManager::make_qr_payload() {
  purge();
  Token t{random_hex(16), Clock::now() + lifetime_, {}};
  // Expiry is enforced on the steady clock, which clock changes do not affect, but the phone needs
  // wall time, so the same lifetime is added to the system clock.
  auto expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() + lifetime_).time_since_epoch())
                        .count();
  nlohmann::json payload = {{"pairing_token", t.value}, {"expires_at", expires_at}};
  tokens_.push_back(std::move(t));
  while (tokens_.size() > kMaxTokens) tokens_.pop_front();
  // Contributors run last and see both members already set, so they could also overwrite them.
  for (const auto& c : contributors_) c(payload);
  return payload;
}

std::optional<PairingStatus> PairingManager::status(const std::string& pairing_token) {
  auto* t = find_token(pairing_token);
  if (!t) return std::nullopt;
  return t->status;
}

std::optional<std::string> PairingManager::request(PairRequest req) {
  if (registry_.is_blocked(req.device_id)) return std::nullopt;
  cancel_device(req.device_id);
  while (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());

  std::string token;
  purge();
  // A named token that is unknown, expired or already used leaves the request without a token; it
  // does not fall back to the newest one.
  if (req.pairing_token) {
    if (auto* t = find_token(*req.pairing_token); t && !t->status.paired) token = t->value;
  } else {
    // The newest token still waiting is the one on screen.
    for (auto it = tokens_.rbegin(); it != tokens_.rend(); ++it) {
      if (!it->status.paired) {
        token = it->value;
        break;
      }
    }
  }

  std::string id = random_hex(16);
  nlohmann::json payload = req.extra.is_object() ? req.extra : nlohmann::json::object();
  // Written after copying extra, so extra cannot replace these three members.
  payload["confirmation_id"] = id;
  payload["device_name"] = req.device_name;
  payload["device_id"] = req.device_id;
  // Stored before publishing, so the id is already valid for whoever hears the event. The payload
  // is built first because req is moved away here.
  pending_.emplace(id, Pending{std::move(req), std::move(token)});
  events_.publish("pairing_request", std::move(payload));
  return id;
}

void PairingManager::cancel(const std::string& confirmation_id) { pending_.erase(confirmation_id); }

void PairingManager::cancel_device(const std::string& device_id) {
  std::erase_if(pending_, [&](const auto& kv) { return kv.second.req.device_id == device_id; });
}

void PairingManager::approve(const std::string& confirmation_id) {
  auto it = pending_.find(confirmation_id);
  if (it == pending_.end()) throw http::HttpError(404, "This pairing request is no longer pending");
  Pending p = std::move(it->second);
  // Removed before anything else happens, so a second decision on the same id gets 404 and the
  // callback runs at most once.
  pending_.erase(it);
  registry_.add_paired(PairedRecord{p.req.device_id, p.req.device_name, p.req.certificate, 0});
  if (!p.token.empty()) {
    // If the token has expired meanwhile, the device is still paired; only the status can no
    // longer be read.
    if (auto* t = find_token(p.token)) {
      // With 2 minutes left the token gets 5 from now; with 8 left it keeps its 8.
      t->status = PairingStatus{true, p.req.device_name};
      // Keep the answer readable for the card's next polls.
      t->expires = std::max(t->expires, Clock::now() + std::chrono::minutes(5));
    }
  }
  // Called last, so the link finds the device already stored as paired.
  if (p.req.on_decision) p.req.on_decision(true);
}

void PairingManager::deny(const std::string& confirmation_id) {
  auto it = pending_.find(confirmation_id);
  if (it == pending_.end()) throw http::HttpError(404, "This pairing request is no longer pending");
  Pending p = std::move(it->second);
  pending_.erase(it);
  // A blocked device keeps no earlier trust either.
  registry_.remove(p.req.device_id);
  registry_.block(p.req.device_id);
  if (!p.token.empty()) {
    // With the token gone, status returns nothing for it and no other phone can pair through it.
    std::erase_if(tokens_, [&](const Token& t) { return t.value == p.token; });
  }
  if (p.req.on_decision) p.req.on_decision(false);
}

}  // namespace halcyra::core
