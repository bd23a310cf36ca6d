/*
 * Runs a device's pairing as a state machine driven by its link's packets, the page's decisions
 * and one timer. A pair packet goes from on_packet() through on_pair_packet() to ask(), which
 * publishes a request that ends in approve() or withdraw(); other packets reach the router only
 * once the device is paired. The decision deadline and the ask deadline share the timer, so arming
 * one replaces the other. Several methods hold a shared_ptr to the object itself, so that it lasts
 * until they return even if the registry lets go of it meanwhile.
 */
#include "core/remote_device.h"

#include <cstdlib>
#include <utility>

#include "common/log.h"

#include "common/packet_fields.h"
#include "core/device_registry.h"
#include "core/random_token.h"

namespace halcyra::core {

namespace {

constexpr const char* kPair = "kdeconnect.pair";

// Wall-clock time rather than a steady clock, because it is compared with the phone's own clock
// and kept as paired_at.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RemoteDevice::RemoteDevice(DeviceRegistry& registry, std::string id, std::string name,
                           std::string type)
    : registry_(registry) {
  trust_.id = std::move(id);
  trust_.device_name = std::move(name);
  trust_.device_type = std::move(type);
}

RemoteDevice::RemoteDevice(DeviceRegistry& registry, const store::TrustedDevice& trusted)
    : registry_(registry), trust_(trusted), state_(State::paired) {}

RemoteDevice::~RemoteDevice() { stop_timer(); }

void RemoteDevice::stop_timer() {
  ++timer_generation_;
  if (timer_) timer_->cancel();
}

Device RemoteDevice::view() const { return Device{id(), name(), link_ != nullptr, battery_}; }

void RemoteDevice::attach(std::shared_ptr<PhoneLink> link) {
  auto self = shared_from_this();
  if (link_ && link_ != link) {
    // The phone that asked is gone with its link; the new one has not asked.
    if (state_ == State::awaiting_decision) withdraw(false, "its link was replaced");
    // link_ is emptied before close(), so a detach() for the old link finds no match and returns
    // false. A replacement therefore does not reach the disconnected listeners.
    auto old = std::move(link_);
    old->close();
    log::info("link", "device ", id(), " (", name(), ") replaced by a new link");
  }
  link_ = std::move(link);
  ring_ = Ring::idle;
  refused_unpaired_packet_ = false;
  link_->set_paired(paired());
  // If the same link is attached again while its request waits, neither branch runs and the
  // decision timer goes on.
  if (paired()) {
    registry_.notify(registry_.connected_listeners_, id());
  } else if (state_ == State::unpaired) {
    arm_ask_deadline();
  }
}

bool RemoteDevice::detach(const PhoneLink* link) {
  if (!link_ || link_.get() != link) return false;
  auto self = shared_from_this();
  // Has to come before withdraw(), which arms a new ask deadline as long as link_ is set.
  link_.reset();
  ring_ = Ring::idle;
  // A request cannot be answered once its link is gone.
  if (state_ == State::awaiting_decision) withdraw(false, "its link ended");
  if (state_ == State::unpaired) stop_timer();
  registry_.notify(registry_.disconnected_listeners_, id());
  registry_.tidy(id());
  return true;
}

void RemoteDevice::drop_link(const std::string& reason) {
  if (!link_) return;
  auto self = shared_from_this();
  // This copy keeps the link alive while detach() resets link_. detach() is called by hand because
  // close() brings no callback.
  auto link = link_;
  link->close();
  log::info("link", "device ", id(), " (", name(), ") disconnected: ", reason);
  detach(link.get());
}

void RemoteDevice::on_packet(PhoneLink& from, const std::string& type, const nlohmann::json& body,
                             std::optional<std::int64_t> payload_size,
                             const nlohmann::json* payload_transfer_info) {
  // Packets still arriving from a link that has been replaced are dropped here.
  if (link_.get() != &from) return;
  auto self = shared_from_this();
  if (type == kPair) {
    on_pair_packet(body);
    return;
  }
  if (!paired()) {
    // Strangers get nothing done; they are told they are not paired (logged once per link).
    // Not while their own pair request waits for the user: the phone would take that answer as
    // a refusal while the page still asks, and an approval would then pair only this side.
    if (!std::exchange(refused_unpaired_packet_, true))
      log::warning("link", "refused ", type, " from unpaired device ", id(), " (", name(), ")");
    if (state_ != State::awaiting_decision) send_pair(false);
    return;
  }
  registry_.packets().route(
      IncomingPacket{id(), type, body, from, payload_size, payload_transfer_info});
}

void RemoteDevice::on_pair_packet(const nlohmann::json& body) {
  PacketFields fields(body);
  auto pair = fields.boolean("pair");
  if (!pair) return;
  if (!*pair) {
    if (state_ == State::awaiting_decision) {
      withdraw(false, "the phone withdrew it");
    } else if (paired()) {
      // Listeners run before forget_pairing(), while the device still counts as paired and its
      // trust data is still filled in.
      registry_.notify(registry_.unpaired_listeners_, id());
      forget_pairing();
      log::info("pairing", "device ", id(), " (", name(), ") unpaired by the phone");
    }
    return;
  }
  // Answered without a look at the request: a paired phone is confirmed, a blocked one refused,
  // a second request while the page decides is ignored.
  if (paired() || state_ == State::awaiting_decision || registry_.is_blocked(id())) {
    // Placed ahead of the timestamp check, so a paired phone gets its "yes" even when its clock is
    // wrong.
    ask(std::nullopt, std::nullopt);
    return;
  }
  std::optional<std::int64_t> timestamp;
  if (link_ && link_->protocol_version() >= 8) {
    // v8 requests carry the phone's clock; without it there is no request to speak of.
    timestamp = fields.integer("timestamp");
    if (!timestamp) {
      log::warning("pairing", "ignored a pair request from ", id(), " (", name(),
                   "): no timestamp");
      return;
    }
    // Compared without subtracting: any 64-bit timestamp may come, INT64_MIN included.
    const auto now = now_seconds();
    const auto tolerance = registry_.times().clock_tolerance.count();
    // Both ends are included: with now at 1000000 and a tolerance of 1800, timestamps from 998200
    // to 1001800 pass.
    if (*timestamp < now - tolerance || *timestamp > now + tolerance) {
      log::warning("pairing", "refused a pair request from ", id(), " (", name(),
                   "): clocks out of sync");
      send_pair(false);
      return;
    }
  }
  auto token = fields.string("pairing_token");
  // An empty token counts as no name at all, so claim() falls back to the newest waiting code.
  ask(token && !token->empty() ? token : std::nullopt, timestamp);
}

bool RemoteDevice::ask(std::optional<std::string> pairing_token,
                       std::optional<std::int64_t> timestamp) {
  if (registry_.is_blocked(id())) {
    log::warning("pairing", "refused a pair request from ", id(), " (", name(),
                 "): the device is blocked");
    send_pair(false);
    return false;
  }
  if (paired()) {
    // Still trusted under the pinned certificate: confirm rather than ask again.
    send_pair(true);
    return true;
  }
  if (state_ == State::awaiting_decision) return true;  // already asking

  state_ = State::awaiting_decision;
  confirmation_id_ = random_hex(16);
  pairing_token_ = registry_.codes().claim(pairing_token);
  PairingRequest event{confirmation_id_, name(), id(), std::nullopt};
  if (link_) event.verification_key = link_->verification_key(timestamp);
  start_timer(registry_.times().decision, &RemoteDevice::decision_expired);
  log::info("pairing", "device ", id(), " (", name(), ") asks to pair; waiting for the user");
  // Copied here because publish() below takes the event by move.
  pending_request_ = event;
  asked_order_ = ++registry_.requests_asked_;
  // Published last, when the id, the timer and the stored request are all in place, so whoever
  // reacts at once finds a complete request to decide.
  registry_.events().publish(std::move(event));
  return true;
}

void RemoteDevice::approve() {
  if (state_ != State::awaiting_decision) return;
  auto self = shared_from_this();
  stop_timer();
  confirmation_id_.clear();
  pending_request_.reset();
  // These fields must be set before store_pairing() is handed trust_. Without a link the
  // certificate is stored empty and the version as 0.
  trust_.certificate = link_ ? link_->certificate_pem() : std::string();
  trust_.protocol_version = link_ ? link_->protocol_version() : 0;
  trust_.paired_at = now_seconds();
  pairing_order_ = registry_.store_pairing(trust_);
  state_ = State::paired;
  registry_.codes().mark_paired(pairing_token_, name());
  pairing_token_.clear();
  // The larger limit first: the phone's first packet may follow the answer at once.
  if (link_) link_->set_paired(true);
  send_pair(true);
  log::info("pairing", "device ", id(), " (", name(), ") paired: the user accepted");
  // What features had for the phone while the page decided goes now, in order.
  auto held = std::move(held_);
  // A moved-from vector is not guaranteed to be empty, hence the clear(). Looping over the local
  // one keeps the iteration valid should a send lead back here and change held_.
  held_.clear();
  for (auto& [type, packet_body] : held) {
    if (link_) link_->send(type, packet_body);
  }
  // attach() announces only paired devices, so a link that was there before the approval is
  // announced now.
  if (link_) registry_.notify(registry_.connected_listeners_, id());
}

void RemoteDevice::deny() {
  if (state_ != State::awaiting_decision) return;
  auto self = shared_from_this();
  registry_.block(id());
  // Must precede withdraw(), which clears pairing_token_. The link stays open and withdraw() gives
  // it a new ask deadline.
  registry_.codes().invalidate(pairing_token_);
  withdraw(true, "refused by the user; the device is now blocked");
}

bool RemoteDevice::unpair() {
  auto self = shared_from_this();
  // Removing a device that is still waiting refuses its request, yet the method returns false,
  // since it was never paired.
  if (state_ == State::awaiting_decision) withdraw(true, "the device was removed");
  if (!paired()) return false;
  registry_.notify(registry_.unpaired_listeners_, id());
  send_pair(false);
  forget_pairing();
  log::info("pairing", "device ", id(), " (", name(), ") unpaired by the user");
  return true;
}

bool RemoteDevice::send_feature(const std::string& type, const nlohmann::json& body) {
  if (!link_) return false;
  if (paired()) return link_->send(type, body);
  // With 64 packets already held, the next one is refused. A true result from here on means held,
  // not delivered.
  if (state_ != State::awaiting_decision || held_.size() >= kMaxHeldPackets) return false;
  held_.emplace_back(type, body);
  return true;
}

void RemoteDevice::rename(const std::string& name) {
  if (name.empty() || name == trust_.device_name) return;
  trust_.device_name = name;
  // For an unpaired device the new name stays in memory only; approve() stores it with the rest of
  // trust_.
  if (paired()) registry_.store_rename(id(), name);
}

void RemoteDevice::set_battery(BatteryState state) { battery_ = state; }

// The common way out of a pending request other than approval. It leaves the pairing code alone;
// deny() invalidates that separately.
void RemoteDevice::withdraw(bool tell_phone, const char* why) {
  if (state_ != State::awaiting_decision) return;
  stop_timer();
  state_ = State::unpaired;
  confirmation_id_.clear();
  pending_request_.reset();
  pairing_token_.clear();
  held_.clear();
  if (tell_phone) send_pair(false);
  log::info("pairing", "pair request from ", id(), " (", name(), ") ended: ", why);
  if (link_) arm_ask_deadline();
  registry_.tidy(id());
}

// Id, name and type survive, so a phone that is still linked can ask again on the same link within
// a fresh ask deadline.
void RemoteDevice::forget_pairing() {
  registry_.forget_pairing(id());
  state_ = State::unpaired;
  battery_ = {};
  ring_ = Ring::idle;
  trust_.certificate.clear();
  trust_.protocol_version = 0;
  trust_.paired_at = 0;
  if (link_) {
    link_->set_paired(false);
    arm_ask_deadline();
  }
  registry_.tidy(id());
}

void RemoteDevice::send_pair(bool pair) {
  if (link_) link_->send(kPair, {{"pair", pair}});
}

void RemoteDevice::start_timer(std::chrono::milliseconds after, void (RemoteDevice::*on_expiry)()) {
  if (!timer_) timer_.emplace(registry_.executor());
  timer_->expires_after(after);
  // A wait that already completed cannot be cancelled; its generation tells it is stale.
  auto generation = ++timer_generation_;
  // The weak pointer keeps a pending wait from prolonging the device's life. If a wait armed as
  // generation 5 has completed but not yet run when stop_timer() raises the count to 6, its
  // handler sees 5 != 6 and does nothing.
  timer_->async_wait(
      [weak = weak_from_this(), on_expiry, generation](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->timer_generation_ != generation) return;
        ((*self).*on_expiry)();
      });
}

void RemoteDevice::decision_expired() {
  if (state_ != State::awaiting_decision) return;
  withdraw(true, "expired, no decision in time");
}

// Each call starts the full time anew: on attaching an unpaired device, after a request ends
// without approval, and after unpairing.
void RemoteDevice::arm_ask_deadline() {
  start_timer(registry_.times().ask, &RemoteDevice::ask_expired);
}

void RemoteDevice::ask_expired() {
  if (state_ != State::unpaired || !link_) return;
  drop_link("no pair request in time");
}

}  // namespace halcyra::core
