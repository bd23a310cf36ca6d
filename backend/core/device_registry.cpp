#include "core/device_registry.h"

#include <chrono>

#include "http/http_error.h"

namespace halcyra::core {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS paired_devices (
  id TEXT PRIMARY KEY,
  device_name TEXT NOT NULL,
  certificate TEXT NOT NULL DEFAULT '',
  paired_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blocked_devices (
  id TEXT PRIMARY KEY,
  blocked_at INTEGER NOT NULL
);
)sql";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PairedRecord read_record(const store::Statement& s) {
  return PairedRecord{s.column_text(0), s.column_text(1), s.column_text(2), s.column_int(3)};
}

}  // namespace

DeviceRegistry::DeviceRegistry(store::Database& db) : db_(db) { db_.exec(kSchema); }

Device DeviceRegistry::live(const PairedRecord& rec) const {
  Device d{rec.id, rec.device_name, false, false, std::nullopt};
  if (auto it = links_.find(rec.id); it != links_.end()) {
    d.connected = true;
    d.is_remote = it->second->is_remote();
  }
  if (auto it = battery_.find(rec.id); it != battery_.end()) d.battery_level = it->second;
  return d;
}

std::vector<Device> DeviceRegistry::list() const {
  std::vector<Device> out;
  auto s = db_.prepare(
      "SELECT id, device_name, certificate, paired_at FROM paired_devices "
      "ORDER BY paired_at, rowid");
  while (s.step()) out.push_back(live(read_record(s)));
  return out;
}

std::optional<PairedRecord> DeviceRegistry::record(const std::string& id) const {
  auto s = db_.prepare(
      "SELECT id, device_name, certificate, paired_at FROM paired_devices WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_record(s);
}

std::optional<Device> DeviceRegistry::find(const std::string& id) const {
  auto rec = record(id);
  if (!rec) return std::nullopt;
  return live(*rec);
}

bool DeviceRegistry::is_paired(const std::string& id) const { return record(id).has_value(); }

void DeviceRegistry::add_paired(const PairedRecord& rec) {
  auto s = db_.prepare(
      "INSERT INTO paired_devices (id, device_name, certificate, paired_at) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET "
      "device_name = excluded.device_name, certificate = excluded.certificate");
  s.bind(1, rec.id).bind(2, rec.device_name).bind(3, rec.certificate);
  s.bind(4, rec.paired_at ? rec.paired_at : now_seconds());
  s.run();
  auto u = db_.prepare("DELETE FROM blocked_devices WHERE id = ?1");
  u.bind(1, rec.id).run();
}

bool DeviceRegistry::remove(const std::string& id) {
  if (!is_paired(id)) return false;
  for (const auto& l : unpaired_listeners_) l(id);
  auto s = db_.prepare("DELETE FROM paired_devices WHERE id = ?1");
  s.bind(1, id).run();
  battery_.erase(id);
  return true;
}

void DeviceRegistry::rename(const std::string& id, const std::string& device_name) {
  auto s = db_.prepare("UPDATE paired_devices SET device_name = ?2 WHERE id = ?1");
  s.bind(1, id).bind(2, device_name).run();
}

void DeviceRegistry::block(const std::string& id) {
  auto s = db_.prepare("INSERT OR REPLACE INTO blocked_devices (id, blocked_at) VALUES (?1, ?2)");
  s.bind(1, id).bind(2, now_seconds()).run();
}

bool DeviceRegistry::is_blocked(const std::string& id) const {
  auto s = db_.prepare("SELECT 1 FROM blocked_devices WHERE id = ?1");
  s.bind(1, id);
  return s.step();
}

void DeviceRegistry::attach(const std::shared_ptr<PhoneLink>& link) {
  links_[link->device_id()] = link;
  for (const auto& l : connected_listeners_) l(link->device_id());
}

void DeviceRegistry::detach(const std::string& id, const PhoneLink* link) {
  auto it = links_.find(id);
  if (it == links_.end() || (link && it->second.get() != link)) return;
  links_.erase(it);
  for (const auto& l : disconnected_listeners_) l(id);
}

std::shared_ptr<PhoneLink> DeviceRegistry::link(const std::string& id) const {
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second;
}

void DeviceRegistry::set_battery(const std::string& id, std::optional<int> percent) {
  if (percent)
    battery_[id] = *percent;
  else
    battery_.erase(id);
}

std::shared_ptr<PhoneLink> DeviceRegistry::require_link(const std::string& id,
                                                        const std::string& packet_type) const {
  auto rec = record(id);
  if (!rec) throw http::HttpError(404, "Unknown device " + id);
  auto l = link(id);
  if (!l) throw http::HttpError(409, "Device " + rec->device_name + " is not connected");
  if (!packet_type.empty() && !l->phone_accepts(packet_type))
    throw http::HttpError(
        409, "Device " + rec->device_name + " does not support this (" + packet_type + ")");
  return l;
}

std::vector<std::shared_ptr<PhoneLink>> DeviceRegistry::connected_links() const {
  std::vector<std::shared_ptr<PhoneLink>> out;
  for (const auto& d : list()) {
    if (auto l = link(d.id)) out.push_back(std::move(l));
  }
  return out;
}

std::shared_ptr<PhoneLink> DeviceRegistry::require_any_link(const std::string& packet_type) const {
  auto links = connected_links();
  if (links.empty()) throw http::HttpError(409, "No connected device");
  for (auto& l : links) {
    if (packet_type.empty() || l->phone_accepts(packet_type)) return l;
  }
  throw http::HttpError(409, "No connected device supports this (" + packet_type + ")");
}

}  // namespace halcyra::core
