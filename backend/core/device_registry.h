// Paired devices: persisted records (SQLite) plus the live state of each
// (attached link, battery). Blocked device ids are persisted too.
//
// Owned by the App; used on the io_context thread only.
//
// Links: attach() when a paired phone connects (replacing any older link of
// that id), detach() when it goes away. Unpaired phones are not listed even
// when connected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/phone_link.h"
#include "store/database.h"

namespace halcyra::core {

struct PairedRecord {
  std::string id;
  std::string device_name;
  // Pinned peer certificate (PEM), empty for links without one (loopback).
  std::string certificate;
  std::int64_t paired_at = 0;  // unix seconds
};

class DeviceRegistry {
 public:
  explicit DeviceRegistry(store::Database& db);

  // Paired devices, oldest pairing first, with live state.
  std::vector<Device> list() const;
  std::optional<Device> find(const std::string& id) const;
  std::optional<PairedRecord> record(const std::string& id) const;
  bool is_paired(const std::string& id) const;

  // Adds or replaces (re-pairing) a paired device; unblocks the id.
  void add_paired(const PairedRecord& rec);
  // Removes the pairing; returns false if the id was not paired. Listeners
  // of on_unpaired run first (while the link is still attached), so a link
  // can tell the phone.
  bool remove(const std::string& id);
  void rename(const std::string& id, const std::string& device_name);

  void block(const std::string& id);
  bool is_blocked(const std::string& id) const;

  // Live links. attach() for an unpaired id is allowed (pairing runs over it)
  // but the device is listed only once paired.
  void attach(const std::shared_ptr<PhoneLink>& link);
  // Detaches only if `link` is the one attached (a newer link wins).
  void detach(const std::string& id, const PhoneLink* link = nullptr);
  std::shared_ptr<PhoneLink> link(const std::string& id) const;

  void set_battery(const std::string& id, std::optional<int> percent);

  // For feature routes: the link of a paired, connected device that accepts
  // `packet_type` (skip the capability check with an empty type).
  // Throws HttpError 404 (unknown id), 409 (not connected / not supported).
  std::shared_ptr<PhoneLink> require_link(const std::string& id,
                                          const std::string& packet_type = {}) const;
  // The first paired, connected device accepting `packet_type`; throws 409
  // naming what is missing.
  std::shared_ptr<PhoneLink> require_any_link(const std::string& packet_type) const;
  // Paired devices with a live link, oldest pairing first.
  std::vector<std::shared_ptr<PhoneLink>> connected_links() const;

  using Listener = std::function<void(const std::string& id)>;
  void on_unpaired(Listener l) { unpaired_listeners_.push_back(std::move(l)); }
  void on_connected(Listener l) { connected_listeners_.push_back(std::move(l)); }
  void on_disconnected(Listener l) { disconnected_listeners_.push_back(std::move(l)); }

 private:
  Device live(const PairedRecord& rec) const;

  store::Database& db_;
  std::map<std::string, std::shared_ptr<PhoneLink>> links_;
  std::map<std::string, int> battery_;
  std::vector<Listener> unpaired_listeners_, connected_listeners_, disconnected_listeners_;
};

}  // namespace halcyra::core
