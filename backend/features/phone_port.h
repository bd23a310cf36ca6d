// What the feature models need from the phone side: who is paired and connected, what each
// phone accepts, and a way to hand it packets and files. The protocol link and the in-process
// loopback link both provide it; the models never see which one is behind it.
//
// Thread safety: implementations may be called from any thread, and must not call back into
// the feature models synchronously from send_packet/send_file (models call them unlocked, but
// callbacks should still be posted, not re-entered, to keep ordering simple).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra::features {

struct PhoneInfo {
  std::string id;
  std::string name;
  bool connected = false;
  // Packet types the phone consumes; empty means the phone did not say, so everything is assumed.
  // A link that knows better answers through `accepts_fn` instead.
  std::vector<std::string> incoming_capabilities;
  std::function<bool(const std::string&)> accepts_fn;

  bool accepts(const std::string& packet_type) const {
    if (accepts_fn) return accepts_fn(packet_type);
    return incoming_capabilities.empty() ||
           std::find(incoming_capabilities.begin(), incoming_capabilities.end(), packet_type) !=
               incoming_capabilities.end();
  }
};

struct FileOffer {
  std::string transfer_id;
  std::string device_id;
  std::string path;
  std::string file_name;
  std::uint64_t size = 0;
  // Reported by the link as the bytes go out; may be called from any thread.
  std::function<void(std::uint64_t bytes_done)> on_progress;
  // Called once at the end. An empty error means the phone has the whole file.
  std::function<void(bool delivered, std::string error)> on_done;
};

// Implemented by a phone link that can carry file payloads; the features find it on the link.
class FileSendingLink {
 public:
  virtual ~FileSendingLink() = default;
  virtual bool send_file(FileOffer offer) = 0;
  virtual void cancel_file(const std::string& transfer_id) = 0;
};

class PhonePort {
 public:
  virtual ~PhonePort() = default;
  virtual std::optional<PhoneInfo> phone(const std::string& device_id) const = 0;
  virtual std::vector<PhoneInfo> phones() const = 0;
  // Queues one packet for the phone; false when it could not be queued (no live link).
  virtual bool send_packet(const std::string& device_id, const std::string& type,
                           const nlohmann::json& body) = 0;
  // Starts sending a file; false when the transfer could not start.
  virtual bool send_file(FileOffer offer) = 0;
  virtual void cancel_file(const std::string& transfer_id) = 0;
};

}  // namespace halcyra::features
