#pragma once
// The desktops this simulated phone trusts (their pinned certificate) and those it refuses.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halcyra::phone {

struct TrustedPeer {
  std::string device_id;
  std::string device_name;
  std::string device_type;
  int protocol_version = 0;
  std::string cert_pem;
};

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  virtual std::optional<TrustedPeer> find(const std::string& device_id) = 0;
  virtual std::vector<TrustedPeer> all() = 0;
  virtual void put(const TrustedPeer& peer) = 0;
  virtual void remove(const std::string& device_id) = 0;
  virtual bool is_blocked(const std::string& device_id) = 0;
  virtual void block(const std::string& device_id) = 0;
};

// A JSON file written atomically with owner-only permissions. Thread-safe.
class FileTrustStore final : public TrustStore {
 public:
  // Reads `path` if it exists; an unreadable file starts empty (and is kept
  // aside as <path>.broken rather than overwritten).
  explicit FileTrustStore(std::filesystem::path path);

  std::optional<TrustedPeer> find(const std::string& device_id) override;
  std::vector<TrustedPeer> all() override;
  void put(const TrustedPeer& peer) override;
  void remove(const std::string& device_id) override;
  bool is_blocked(const std::string& device_id) override;
  void block(const std::string& device_id) override;

 private:
  void save_locked();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::map<std::string, TrustedPeer> peers_;
  std::set<std::string> blocked_;
};

}  // namespace halcyra::phone
