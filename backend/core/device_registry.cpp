/*
 * Keeps one RemoteDevice per known id and answers queries about them from memory. The constructor
 * fills devices_ and blocked_ from the trust store; after that attach adds devices and tidy
 * removes those neither paired nor linked. Page actions look up a device or its link, then pass
 * the work on, and failures come back as a Result or Status. RemoteDevice calls back into the
 * private methods to save trust, block ids and tell listeners. Devices hold a reference to the
 * registry, so the destructor clears them.
 */
#include "core/device_registry.h"

#include <algorithm>
#include <iostream>

namespace halcyra::core {

DeviceRegistry::DeviceRegistry(boost::asio::any_io_executor executor, store::TrustStore& store,
                               EventSink& events, PairingCodes& codes, PacketRouter& packets,
                               PairingTimes times)
    : executor_(std::move(executor)),
      store_(store),
      events_(events),
      codes_(codes),
      packets_(packets),
      times_(times) {
  // Order numbers follow the store's order, so three stored devices get 1, 2 and 3 and the next
  // pairing gets 4.
  for (const auto& trusted : store_.trusted()) {
    auto d = std::make_shared<RemoteDevice>(*this, trusted);
    d->pairing_order_ = ++pairings_;
    devices_[trusted.id] = std::move(d);
  }
  // Denials kept from the last run hold from the start of this one.
  for (const auto& id : store_.blocked())
    blocked_[id] = std::chrono::steady_clock::now() + times_.denial_hold;
}

DeviceRegistry::~DeviceRegistry() {
  // Devices must not reach back into a registry that is going away.
  for (auto& [id, device] : devices_) {
    if (device->link()) device->link()->close();
  }
  // This drops only the registry's own pointers; a caller still holding one from device() keeps
  // that object alive.
  devices_.clear();
}

// The map is ordered by id, so the paired devices are sorted by pairing_order_ before they are
// copied out.
std::vector<Device> DeviceRegistry::list() const {
  std::vector<const RemoteDevice*> paired;
  for (const auto& [id, device] : devices_) {
    if (device->paired()) paired.push_back(device.get());
  }
  std::sort(paired.begin(), paired.end(),
            [](const auto* a, const auto* b) { return a->pairing_order_ < b->pairing_order_; });
  std::vector<Device> out;
  out.reserve(paired.size());
  for (const auto* d : paired) out.push_back(d->view());
  return out;
}

// A device that is linked but not paired counts as not found here, though device() returns it.
std::optional<Device> DeviceRegistry::find(const std::string& id) const {
  auto d = device(id);
  if (!d || !d->paired()) return std::nullopt;
  return d->view();
}

bool DeviceRegistry::is_paired(const std::string& id) const {
  auto d = device(id);
  return d && d->paired();
}

bool DeviceRegistry::send_feature(const std::string& id, const std::string& type,
                                  const nlohmann::json& body) {
  auto d = device(id);
  return d && d->send_feature(type, body);
}

// An entry past its time stays in the map but no longer counts.
bool DeviceRegistry::is_blocked(const std::string& id) const {
  auto it = blocked_.find(id);
  return it != blocked_.end() && std::chrono::steady_clock::now() < it->second;
}

std::shared_ptr<RemoteDevice> DeviceRegistry::device(const std::string& id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<PhoneLink> DeviceRegistry::link(const std::string& id) const {
  auto d = device(id);
  return d ? d->link() : nullptr;
}

// The order of the checks decides the error: a linked but unpaired device is reported as unknown,
// and the packet type matters only once there is a link.
Result<std::shared_ptr<PhoneLink>> DeviceRegistry::require_link(
    const std::string& id, const std::string& packet_type) const {
  auto d = device(id);
  if (!d || !d->paired()) return not_found("Unknown device " + id);
  auto l = d->link();
  if (!l) return conflict("Device " + d->name() + " is not connected");
  if (!packet_type.empty() && !l->phone_accepts(packet_type))
    return unavailable("Device " + d->name() + " does not support this (" + packet_type + ")");
  return l;
}

namespace {
constexpr const char* kFindMyPhone = "kdeconnect.findmyphone.request";
constexpr const char* kPing = "kdeconnect.ping";
}  // namespace

Status DeviceRegistry::ping(const std::string& id) {
  auto l = require_link(id, kPing);
  if (!l) return l.error();
  // A link can exist and still fail to send; that is reported as not connected. device(id) is not
  // null here, since require_link found it paired and tidy leaves paired devices alone.
  if (!l.value()->send(kPing, nlohmann::json::object()))
    return conflict("Device " + device(id)->name() + " is not connected");
  return Done{};
}

Result<RemoteDevice::Ring> DeviceRegistry::ring(const std::string& id) {
  auto l = require_link(id, kFindMyPhone);
  if (!l) return l.error();
  if (!l.value()->send(kFindMyPhone, nlohmann::json::object()))
    return conflict("Device " + device(id)->name() + " is not connected");
  // Set only after a successful send, so a failed one leaves the earlier state.
  device(id)->ring_ = RemoteDevice::Ring::ringing;
  return RemoteDevice::Ring::ringing;
}

Result<RemoteDevice::Ring> DeviceRegistry::stop_ring(const std::string& id) {
  auto l = require_link(id, kFindMyPhone);
  if (!l) return l.error();
  auto d = device(id);
  // After one stop the state is stop_requested, so a second stop returns that and sends nothing.
  if (d->ring_ != RemoteDevice::Ring::ringing) return d->ring_;
  // A second request is the only stop the protocol has; some phones ignore it.
  if (!l.value()->send(kFindMyPhone, nlohmann::json::object()))
    return conflict("Device " + d->name() + " is not connected");
  d->ring_ = RemoteDevice::Ring::stop_requested;
  return d->ring_;
}

// Goes through list() to get paired devices only, in pairing order, and skips those without a
// link.
std::vector<std::shared_ptr<PhoneLink>> DeviceRegistry::connected_links() const {
  std::vector<std::shared_ptr<PhoneLink>> out;
  for (const auto& d : list()) {
    if (auto l = link(d.id)) out.push_back(std::move(l));
  }
  return out;
}

std::shared_ptr<RemoteDevice> DeviceRegistry::by_confirmation(
    const std::string& confirmation_id) const {
  // An empty id must not match a device whose own confirmation id is empty.
  if (confirmation_id.empty()) return nullptr;
  for (const auto& [id, device] : devices_) {
    if (device->confirmation_id() == confirmation_id) return device;
  }
  return nullptr;
}

Status DeviceRegistry::approve(const std::string& confirmation_id) {
  auto d = by_confirmation(confirmation_id);
  if (!d) return not_found("This pairing request is no longer pending");
  // The local shared pointer keeps the device alive through the call even if its map entry is
  // erased; deny, unpair and detach do the same.
  d->approve();
  return Done{};
}

Status DeviceRegistry::deny(const std::string& confirmation_id) {
  auto d = by_confirmation(confirmation_id);
  if (!d) return not_found("This pairing request is no longer pending");
  d->deny();
  return Done{};
}

Status DeviceRegistry::unpair(const std::string& id) {
  auto d = device(id);
  // An unknown id and a known but unpaired device give the same error.
  if (!d || !d->unpair()) return not_found("Unknown device " + id);
  return Done{};
}

std::shared_ptr<RemoteDevice> DeviceRegistry::attach(std::shared_ptr<PhoneLink> link,
                                                     const std::string& name,
                                                     const std::string& type) {
  // Copied before the link is moved away below.
  const std::string id = link->device_id();
  auto& d = devices_[id];
  // operator[] has put a null pointer in the map for a new id, so it must be filled at once. Name
  // and type are used only for a new device; a known one keeps its own here.
  if (!d) d = std::make_shared<RemoteDevice>(*this, id, name, type);
  // d refers to the map's slot, which would dangle if the entry were erased during attach, so a
  // copy of the pointer is used and returned.
  auto device = d;
  device->attach(std::move(link));
  return device;
}

void DeviceRegistry::detach(const std::string& id, const PhoneLink* link) {
  if (auto d = device(id)) d->detach(link);
}

std::vector<PairingRequest> DeviceRegistry::pending_requests() const {
  std::vector<const RemoteDevice*> waiting;
  for (const auto& [id, device] : devices_) {
    if (device->state() == RemoteDevice::State::awaiting_decision) waiting.push_back(device.get());
  }
  // Sorted by when they asked, as the map would give them by id.
  std::sort(waiting.begin(), waiting.end(), [](const RemoteDevice* a, const RemoteDevice* b) {
    return a->asked_order_ < b->asked_order_;
  });
  std::vector<PairingRequest> out;
  for (const auto* device : waiting) {
    if (device->pending_request()) out.push_back(*device->pending_request());
  }
  return out;
}

std::size_t DeviceRegistry::unpaired_links() const {
  return static_cast<std::size_t>(
      std::count_if(devices_.begin(), devices_.end(),
                    [](const auto& e) { return e.second->link() && !e.second->paired(); }));
}

void DeviceRegistry::set_battery(const std::string& id, BatteryState state) {
  if (auto d = device(id)) d->set_battery(state);
}

// Lifts any denial held in memory, so is_blocked stops refusing a device that is now paired.
// Pairing an id again takes a fresh, higher number.
std::uint64_t DeviceRegistry::store_pairing(const store::TrustedDevice& trusted) {
  store_.put(trusted);
  blocked_.erase(trusted.id);
  return ++pairings_;
}

void DeviceRegistry::store_rename(const std::string& id, const std::string& name) {
  store_.rename(id, name);
}

void DeviceRegistry::forget_pairing(const std::string& id) { store_.remove(id); }

// The store's copy carries the denial over a restart, while the map holds its end time; blocking
// again starts the hold anew.
void DeviceRegistry::block(const std::string& id) {
  store_.block(id);
  blocked_[id] = std::chrono::steady_clock::now() + times_.denial_hold;
}

// Runs the listeners at once, in the order they were added. The list is walked in place, so a
// listener must not add another to it.
void DeviceRegistry::notify(const std::vector<Listener>& listeners, const std::string& id) {
  for (const auto& l : listeners) l(id);
}

void DeviceRegistry::tidy(const std::string& id) {
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  const auto& d = *it->second;
  // All three must hold: a paired device stays while offline, and an unpaired one while its link
  // or a pairing in progress remains. Erasing may destroy the device, so a caller that goes on
  // using it needs its own shared pointer.
  if (!d.paired() && !d.link() && d.state() == RemoteDevice::State::unpaired) devices_.erase(it);
}

}  // namespace halcyra::core
