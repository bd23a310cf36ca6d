#pragma once
// The phone's side of the LAN protocol, as the simulator plays it: its own id
// and certificate, a link to one desktop, pairing, battery reports, ringing.
// Single-threaded: everything runs on the io_context given at construction.
// Events are written to stdout as "event <name> [details]" lines.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio_fwd.h"
#include "certificate.h"
#include "identity.h"
#include "link_connection.h"
#include "link_handshake.h"
#include "phone_screen.h"
#include "phone_share.h"
#include "phone_feature.h"
#include "trust_store.h"

namespace halcyra::phone {

using namespace halcyra::link;

struct PhoneOptions {
  std::filesystem::path state_dir;
  std::string device_name = "Halcyra Test Phone";
  std::optional<std::string> device_id;   // forces our id (a new certificate follows)
  std::optional<std::string> claimed_id;  // identity names another id than our certificate
  std::size_t identity_padding = 0;       // extra bytes in our identity
  int protocol_version = kProtocolVersion;
  bool tls12_only = false;             // as Android phones do
  std::filesystem::path received_dir;  // files shared to us; state_dir/received when empty
  std::vector<std::string> incoming = {
      "kdeconnect.findmyphone.request",    "kdeconnect.ping",
      "kdeconnect.share.request",          "kdeconnect.clipboard",
      "kdeconnect.clipboard.connect",      "kdeconnect.battery.request",
      "kdeconnect.halcyra.screen.request", "kdeconnect.halcyra.screen.input",
      "kdeconnect.halcyra.webcam.request"};
  std::vector<std::string> outgoing = {"kdeconnect.battery",           "kdeconnect.ping",
                                       "kdeconnect.share.request",     "kdeconnect.clipboard",
                                       "kdeconnect.clipboard.connect", "kdeconnect.halcyra.screen",
                                       "kdeconnect.halcyra.webcam"};
  // Takes Halcyra's call control extension (a stock phone app does not).
  bool call_control = false;
};

struct PairArgs {
  std::optional<std::string> token;
  bool with_timestamp = true;
  std::int64_t timestamp_offset = 0;  // seconds added to now
};

class Phone {
 public:
  Phone(asio::io_context& io, PhoneOptions options);

  const std::string& device_id() const { return own_.device_id; }

  // Each returns an error text, empty on success.
  asio::awaitable<std::string> connect(const std::string& host, int port);
  // Listens for the desktop on a TCP port and announces us by UDP to host:port.
  asio::awaitable<std::string> announce(const std::string& host, int udp_port,
                                        std::chrono::milliseconds wait);
  std::string pair(const PairArgs& args);
  std::string unpair();
  std::string battery(int charge, bool charging);
  // Refused, as the Android app would not send it, when the desktop does not list `type` as
  // incoming; `any` sends it all the same (for tests of what a careless peer may send).
  std::string send(const std::string& type, const std::string& body_json, bool any = false);
  std::string send_raw(const std::string& line);
  // One of the real-shaped packets of tests/fixtures/phone_packets (`name` without ".json"),
  // held to the desktop's incoming list like send().
  std::string send_fixture(const std::string& name);
  // A feature's script command; false when no feature knows it.
  bool feature_command(const std::vector<std::string>& words, const std::string& rest,
                       std::string& error);
  void disconnect();

  bool connected() const { return link_ && link_->is_open(); }
  bool paired() const { return paired_; }
  bool refused() const { return refused_; }
  int rings() const { return rings_; }
  bool has_packet(const std::string& type) const;
  // Sharing (phone_share.h); each needs a paired link.
  PhoneShare& share() { return share_; }
  // The extension's screen share and camera (phone_screen.h).
  PhoneScreen& screen() { return screen_; }
  // The link for a command that needs a paired desktop, or null with `error`.
  LinkConnection* paired_link(std::string& error);
  // Wakes whoever waits for an event.
  asio::steady_timer& wake() { return wake_; }

 private:
  Identity identity() const;
  // Why the desktop would not take `type` (empty when it would).
  std::string unlisted(const std::string& type) const;
  // A feature's packet with a payload that the desktop fetches from a port of ours.
  bool send_with_payload(const std::string& type, const nlohmann::json& body, std::string payload,
                         std::function<void(bool)> done);
  void adopt(HandshakeResult result);
  void on_packet(Packet packet);
  void emit(const std::string& line);
  std::string require_link() const;

  asio::io_context& io_;
  PhoneOptions options_;
  Credentials credentials_;
  std::shared_ptr<asio::ssl::context> tls_;
  FileTrustStore trust_;
  Identity own_;
  std::shared_ptr<LinkConnection> link_;
  bool paired_ = false;
  bool requested_ = false;
  bool refused_ = false;
  int rings_ = 0;
  std::optional<std::pair<int, bool>> battery_;
  bool low_told_ = false;  // the low-battery event was sent and the battery is still low
  std::vector<std::string> packets_seen_;
  std::vector<std::unique_ptr<PhoneFeature>> features_;
  asio::steady_timer wake_;
  PhoneShare share_;
  PhoneScreen screen_;
};

}  // namespace halcyra::phone
