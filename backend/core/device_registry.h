// Every remote device the service knows: the paired ones (loaded from the store at start) and
// the ones linked without pairing, each one a RemoteDevice that owns its pairing life. The
// registry keeps them, writes their trust to the store as they change, remembers blocked ids,
// and answers the page from memory: the device list is never read from disk after start.
//
// Owned by the Domain; io_context thread only.
#pragma once

#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/device.h"
#include "core/events.h"
#include "core/packet_router.h"
#include "core/pairing_codes.h"
#include "core/phone_link.h"
#include "core/remote_device.h"
#include "core/result.h"
#include "store/trust_store.h"

namespace halcyra::core {

class DeviceRegistry {
 public:
  DeviceRegistry(boost::asio::any_io_executor executor, store::TrustStore& store, EventSink& events,
                 PairingCodes& codes, PacketRouter& packets, PairingTimes times = {});
  ~DeviceRegistry();

  // Paired devices, oldest pairing first, with their live state.
  std::vector<Device> list() const;
  std::optional<Device> find(const std::string& id) const;
  bool is_paired(const std::string& id) const;
  bool is_blocked(const std::string& id) const;
  // Any known device (paired, or linked without pairing); null when unknown.
  std::shared_ptr<RemoteDevice> device(const std::string& id) const;
  // The live link of a known device; null when it has none.
  std::shared_ptr<PhoneLink> link(const std::string& id) const;

  // For actions on one phone: the link of a paired, connected device that accepts
  // `packet_type` (no capability check with an empty type). not_found for an unknown id,
  // conflict when offline, unavailable when the phone does not take the packet.
  Result<std::shared_ptr<PhoneLink>> require_link(const std::string& id,
                                                  const std::string& packet_type = {}) const;
  // Rings a paired, connected phone (the device's ring state becomes ringing).
  Result<RemoteDevice::Ring> ring(const std::string& id);
  // Asks a ringing phone to stop, once: the state becomes stop_requested, never idle, since
  // the phone may well ring on. Nothing is sent to a phone not known to ring, as the same
  // request would start it ringing. Returns the state after the call.
  Result<RemoteDevice::Ring> stop_ring(const std::string& id);
  // Pings a paired, connected phone that takes pings.
  Status ping(const std::string& id);
  // Paired devices with a live link, oldest pairing first.
  std::vector<std::shared_ptr<PhoneLink>> connected_links() const;

  // The page's decision on a pending pair request; not_found when it is no longer pending.
  Status approve(const std::string& confirmation_id);
  Status deny(const std::string& confirmation_id);
  // The "pairing_request" payloads of the requests still waiting for the page's decision,
  // oldest first: a page that connects late is shown what it missed.
  std::vector<PairingRequest> pending_requests() const;
  // Removes a pairing (a pending request of the id is withdrawn first); not_found when the id
  // is not paired.
  Status unpair(const std::string& id);

  // A new live link: the device (made when unknown, named after the link's identity) takes it
  // over from any older link.
  std::shared_ptr<RemoteDevice> attach(std::shared_ptr<PhoneLink> link, const std::string& name,
                                       const std::string& type);
  // Detaches only if `link` is the device's current one.
  void detach(const std::string& id, const PhoneLink* link);
  // Devices linked without being paired (those awaiting a decision included).
  std::size_t unpaired_links() const;
  void set_battery(const std::string& id, BatteryState state);
  // A feature's packet for a device (see RemoteDevice::send_feature); false when it cannot go.
  bool send_feature(const std::string& id, const std::string& type, const nlohmann::json& body);

  // Told on every change a feature may care about, with the device id.
  using Listener = std::function<void(const std::string& id)>;
  // The pairing is about to go (the link, if any, is still attached).
  void on_unpaired(Listener l) { unpaired_listeners_.push_back(std::move(l)); }
  // A paired device is reachable: it linked, or its link was paired.
  void on_connected(Listener l) { connected_listeners_.push_back(std::move(l)); }
  // A device's link went away.
  void on_disconnected(Listener l) { disconnected_listeners_.push_back(std::move(l)); }

 private:
  friend class RemoteDevice;

  // What RemoteDevice objects use.
  boost::asio::any_io_executor executor() const { return executor_; }
  const PairingTimes& times() const { return times_; }
  EventSink& events() { return events_; }
  PairingCodes& codes() { return codes_; }
  const PacketRouter& packets() const { return packets_; }
  // Persists a new pairing; returns its place in the pairing order.
  std::uint64_t store_pairing(const store::TrustedDevice& trusted);
  void store_rename(const std::string& id, const std::string& name);
  void forget_pairing(const std::string& id);
  void block(const std::string& id);
  void notify(const std::vector<Listener>& listeners, const std::string& id);
  // Drops a device that is neither paired nor linked.
  void tidy(const std::string& id);
  std::shared_ptr<RemoteDevice> by_confirmation(const std::string& confirmation_id) const;

  boost::asio::any_io_executor executor_;
  store::TrustStore& store_;
  EventSink& events_;
  PairingCodes& codes_;
  PacketRouter& packets_;
  PairingTimes times_;
  std::map<std::string, std::shared_ptr<RemoteDevice>> devices_;
  // Denied devices and until when their requests are dropped.
  std::map<std::string, std::chrono::steady_clock::time_point> blocked_;
  std::uint64_t pairings_ = 0;        // pairing order, oldest first
  std::uint64_t requests_asked_ = 0;  // order of pair requests, oldest first
  std::vector<Listener> unpaired_listeners_, connected_listeners_, disconnected_listeners_;
};

}  // namespace halcyra::core
