// One remote device (a phone) and the whole of its pairing life, owned here and nowhere else:
//
//   unpaired --the phone asks--> awaiting the page's decision --approve--> paired
//       ^                              |  deny (blocks the id), the phone withdraws,
//       |                              |  no decision in time, the link goes
//       +------------------------------+
//   paired --unpaired by the page or by the phone--> unpaired
//
// with its timers (the page's time to decide; an unpaired link's time to ask at all), the trust
// once paired (name, type, pinned certificate, protocol version, kept by the registry in the
// store), and its live link and battery figure.
//
// Every packet of the device's link comes through on_packet(): pairing is handled here, and
// only a paired device's packets go on to the features. Objects are made and kept by the
// DeviceRegistry; io_context thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/device.h"
#include "core/phone_link.h"
#include "core/ui_events.h"
#include "store/trust_store.h"

namespace halcyra::core {

class DeviceRegistry;

struct PairingTimes {
  // How long the page has to allow or deny a request before it is withdrawn.
  std::chrono::milliseconds decision{std::chrono::seconds(30)};
  // How long a link of an unpaired device may stay without asking to pair.
  std::chrono::milliseconds ask{std::chrono::seconds(30)};
  // How far a v8 request's timestamp may be from our clock.
  std::chrono::seconds clock_tolerance{1800};
  // After a denial the device's repeat requests are dropped this long, so no phone can flood
  // the page with requests; then it may ask again.
  std::chrono::milliseconds denial_hold{std::chrono::minutes(1)};
};

class RemoteDevice : public std::enable_shared_from_this<RemoteDevice> {
 public:
  enum class State { unpaired, awaiting_decision, paired };
  // Ringing as far as we know it. The phone never reports it: a ring request makes it ring,
  // but whether a second request stops it depends on the phone's app (the current Android
  // app ignores it and stops only by the user's hand), so a stop is only ever requested.
  // Ringing ends for sure when the link ends (the phone drops its ringing with the link).
  enum class Ring { idle, ringing, stop_requested };

  // A device seen for the first time (unpaired) or one paired before (from the store).
  RemoteDevice(DeviceRegistry& registry, std::string id, std::string name, std::string type);
  RemoteDevice(DeviceRegistry& registry, const store::TrustedDevice& trusted);
  ~RemoteDevice();
  RemoteDevice(const RemoteDevice&) = delete;
  RemoteDevice& operator=(const RemoteDevice&) = delete;

  const std::string& id() const { return trust_.id; }
  const std::string& name() const { return trust_.device_name; }
  State state() const { return state_; }
  bool paired() const { return state_ == State::paired; }
  // What the device's trust rests on; meaningful once paired.
  const store::TrustedDevice& trust() const { return trust_; }
  const std::shared_ptr<PhoneLink>& link() const { return link_; }
  const BatteryState& battery() const { return battery_; }
  Ring ring() const { return ring_; }
  const std::string& confirmation_id() const { return confirmation_id_; }
  // The page's pairing request while one waits for a decision.
  const std::optional<PairingRequest>& pending_request() const { return pending_request_; }
  // The page's view (paired devices only are listed).
  Device view() const;

  // A link of this device; an older one is closed. An unpaired device gets its time to ask.
  void attach(std::shared_ptr<PhoneLink> link);
  // The link ended. False when `link` is not the current one (a newer link won).
  bool detach(const PhoneLink* link);
  // Ends the current link from our side.
  void drop_link(const std::string& reason);

  // Every packet of the device's link.
  void on_packet(PhoneLink& from, const std::string& type, const nlohmann::json& body,
                 std::optional<std::int64_t> payload_size = std::nullopt,
                 const nlohmann::json* payload_transfer_info = nullptr);

  // The phone asks to pair (naming the code it scanned, if any): the page is asked unless the
  // id is blocked (answered "no" at once, returns false) or already paired (answered "yes").
  bool ask(std::optional<std::string> pairing_token, std::optional<std::int64_t> timestamp);
  // The page's decision on the pending request.
  void approve();
  void deny();
  // Unpairing from the page; the phone is told. False when the device was not paired.
  bool unpair();

  // A feature's packet for the phone: sent now when paired and linked; held while the page
  // decides on its pair request and sent once it is approved (dropped if it is not); refused
  // (false) otherwise. A stranger never gets a feature packet.
  bool send_feature(const std::string& type, const nlohmann::json& body);

  void rename(const std::string& name);
  void set_battery(BatteryState state);

 private:
  friend class DeviceRegistry;

  void on_pair_packet(const nlohmann::json& body);
  // Back to unpaired from a pending request; `tell_phone` answers the request with "no".
  void withdraw(bool tell_phone, const char* why);
  void forget_pairing();
  void send_pair(bool pair);
  void start_timer(std::chrono::milliseconds after, void (RemoteDevice::*on_expiry)());
  void stop_timer();
  void decision_expired();
  void ask_expired();
  void arm_ask_deadline();

  DeviceRegistry& registry_;
  store::TrustedDevice trust_;
  State state_ = State::unpaired;
  std::shared_ptr<PhoneLink> link_;
  BatteryState battery_;
  Ring ring_ = Ring::idle;                // set by the registry; idle again with every link change
  bool refused_unpaired_packet_ = false;  // logged once per link
  // The pending request: its id for the page and the pairing code it belongs to.
  std::string confirmation_id_;
  std::string pairing_token_;
  std::optional<PairingRequest> pending_request_;  // kept for pages that connect while it waits
  std::uint64_t asked_order_ = 0;  // set by the registry: older requests are shown first
  std::optional<boost::asio::steady_timer> timer_;
  std::uint64_t timer_generation_ = 0;
  std::uint64_t pairing_order_ = 0;  // set by the registry
  static constexpr std::size_t kMaxHeldPackets = 64;
  std::vector<std::pair<std::string, nlohmann::json>> held_;  // waiting for the pairing
};

}  // namespace halcyra::core
