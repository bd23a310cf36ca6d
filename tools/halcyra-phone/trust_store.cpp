/*
 * Keeps peers and blocked ids in memory, filled once from a JSON file by the constructor. Lookups
 * are answered from memory alone. Changes are made under the mutex and then written out by
 * save_locked(), which rewrites the whole file through a temporary one and throws
 * std::runtime_error if that cannot be written.
 */
#include "trust_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace halcyra::phone {

FileTrustStore::FileTrustStore(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  ::chmod(path_.parent_path().c_str(), 0700);
  std::ifstream in(path_);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // catches along with valid JSON that is not an object.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    // Moved away because the next save would replace the file at path_.
    auto aside = path_;
    aside += ".broken";
    std::filesystem::rename(path_, aside, ec);
    return;
  }
  if (auto it = j.find("trusted"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      TrustedPeer peer;
      peer.device_id = p.value("device_id", "");
      peer.device_name = p.value("device_name", "");
      peer.device_type = p.value("device_type", "");
      peer.protocol_version = p.value("protocol_version", 0);
      peer.cert_pem = p.value("cert_pem", "");
      // An entry lacking an id or certificate is dropped, and the next save leaves it out of the
      // file. If an id occurs twice, the later entry wins.
      if (!peer.device_id.empty() && !peer.cert_pem.empty()) peers_[peer.device_id] = peer;
    }
  }
  if (auto it = j.find("blocked"); it != j.end() && it->is_array()) {
    for (const auto& b : *it) {
      if (b.is_string()) blocked_.insert(b.get<std::string>());
    }
  }
}

std::optional<TrustedPeer> FileTrustStore::find(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(device_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::vector<TrustedPeer> FileTrustStore::all() {
  std::lock_guard lock(mutex_);
  std::vector<TrustedPeer> out;
  for (const auto& [id, peer] : peers_) out.push_back(peer);
  return out;
}

void FileTrustStore::put(const TrustedPeer& peer) {
  std::lock_guard lock(mutex_);
  peers_[peer.device_id] = peer;
  // Trusting a peer lifts its block, just as block() drops its trust.
  blocked_.erase(peer.device_id);
  save_locked();
}

void FileTrustStore::remove(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  // An unknown id causes no disk write; a block on the id stays.
  if (peers_.erase(device_id) > 0) save_locked();
}

bool FileTrustStore::is_blocked(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  return blocked_.count(device_id) > 0;
}

void FileTrustStore::block(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  peers_.erase(device_id);
  blocked_.insert(device_id);
  save_locked();
}

// The caller must already hold mutex_, which is not recursive.
void FileTrustStore::save_locked() {
  nlohmann::json trusted = nlohmann::json::array();
  for (const auto& [id, p] : peers_) {
    trusted.push_back({{"device_id", p.device_id},
                       {"device_name", p.device_name},
                       {"device_type", p.device_type},
                       {"protocol_version", p.protocol_version},
                       {"cert_pem", p.cert_pem}});
  }
  nlohmann::json j = {{"trusted", trusted}, {"blocked", blocked_}};
  // Invalid UTF-8, say in a device name, is replaced; the default handler would throw.
  std::string data = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  auto tmp = path_;
  tmp += ".tmp";
  // The mode applies only when the file is created, so a leftover .tmp needs the fchmod below.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path_.string());
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // fsync comes first in the expression so that it runs even after a short write, while ok still
  // keeps that failure.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path_.string());
  // Renaming only after a successful fsync means a failed write leaves the previous file in place.
  std::filesystem::rename(tmp, path_);
}

}  // namespace halcyra::phone
