/*
 * Serves phone links over TCP and finds phones through UDP announcements, using coroutines spawned
 * on the App's io_context. An accepted socket or a received announcement leads to a handshake,
 * whose result goes through adopt into peers_, keyed by device id; from then on the link's packets
 * arrive in handle_packet until drop removes it. Pairing is joined to app_.pairing by a callback
 * that carries the decision back to the link. start must run before announcements or handshakes,
 * since it fills own_, credentials_ and tls_.
 */
#include "lan_link_service.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>

#include "device_id.h"
#include "line_io.h"

namespace halcyra::link {

namespace {

// These two types are consumed inside handle_packet and never reach app_.packets.
constexpr const char* kPair = "kdeconnect.pair";
constexpr const char* kBattery = "kdeconnect.battery";

// Types the backend may consume; advertised only when something handles them.
const std::vector<std::string> kIncomingCandidates = {
    "kdeconnect.clipboard",      "kdeconnect.clipboard.connect",
    "kdeconnect.mpris",          "kdeconnect.notification",
    "kdeconnect.ping",           "kdeconnect.share.request",
    "kdeconnect.sms.messages",   "kdeconnect.telephony",
    "kdeconnect.halcyra.screen", "kdeconnect.halcyra.webcam"};

// Types the backend sends to phones.
const std::vector<std::string> kOutgoing = {"kdeconnect.findmyphone.request",
                                            "kdeconnect.clipboard",
                                            "kdeconnect.clipboard.connect",
                                            "kdeconnect.share.request",
                                            "kdeconnect.sms.request",
                                            "kdeconnect.sms.request_conversations",
                                            "kdeconnect.sms.request_conversation",
                                            "kdeconnect.notification.request",
                                            "kdeconnect.notification.reply",
                                            "kdeconnect.mpris.request",
                                            "kdeconnect.mousepad.request",
                                            "kdeconnect.halcyra.call.control",
                                            "kdeconnect.halcyra.screen.request",
                                            "kdeconnect.halcyra.screen.input",
                                            "kdeconnect.halcyra.webcam.request"};

// An unset or empty variable yields the fallback; anything else must be a whole decimal number
// from 0 to 65535. "1716x" stops the parser before the end of the text and throws, and "70000"
// parses but fails the range test. 0 passes, and start takes it as a request for any free TCP
// port.
int env_port(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int port = -1;
  std::string_view s(v);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 0 || port > 65535) {
    throw std::runtime_error(std::string(name) + " must be a port number, got \"" + s.data() +
                             "\"");
  }
  return port;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// IPv4 addresses of the interfaces that are up, loopback left out.
std::vector<std::string> lan_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failed query gives an empty list rather than an error.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    // The socket structure holds the address in network byte order, while this constructor takes
    // an integer in host order.
    asio::ip::address_v4 addr(ntohl(sin->sin_addr.s_addr));
    out.push_back(addr.to_string());
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// One adopted link with its pairing state. peers_ holds it by shared_ptr and callbacks only by
// weak_ptr. confirmation_id and pair_timer belong together: both are set while a request waits and
// both are cleared when it ends.
struct LanLinkService::Peer {
  std::shared_ptr<LinkConnection> connection;
  std::shared_ptr<LanLink> link;
  bool paired = false;
  // A pair request waiting for the page's decision.
  std::optional<std::string> confirmation_id;
  std::shared_ptr<asio::steady_timer> pair_timer;
};

LanLinkOptions LanLinkOptions::from_environment() {
  LanLinkOptions o;
  o.config_dir = default_config_dir();
  o.first_port = env_port("HALCYRA_LINK_PORT", kMinLinkPort);
  o.discovery_port = env_port("HALCYRA_DISCOVERY_PORT", kMinLinkPort);
  const char* nb = std::getenv("HALCYRA_NO_BROADCAST");
  // Only the exact text "1" turns broadcasting off; "0" or "true" leaves it on.
  o.broadcast = !(nb && std::string_view(nb) == "1");
  return o;
}

LanLinkService::LanLinkService(App& app, LanLinkOptions options)
    : app_(app), options_(std::move(options)) {}

// alive_ turns false before the sockets close, so a coroutine resumed by a cancelled operation
// sees it and returns without touching members that no longer exist.
LanLinkService::~LanLinkService() {
  *alive_ = false;
  stop();
}

// Built afresh on each call, so a handler registered in app_.packets after start shows up in the
// next handshake or broadcast. Battery is listed unconditionally because handle_packet deals with
// it without a registered handler.
Identity LanLinkService::current_identity() const {
  Identity id = own_;
  id.incoming_capabilities = {kBattery};
  for (const auto& type : kIncomingCandidates) {
    if (app_.packets.handles(type)) id.incoming_capabilities.push_back(type);
  }
  id.outgoing_capabilities = kOutgoing;
  return id;
}

void LanLinkService::start() {
  // Credentials come first, because both the TLS context and our device id are taken from them.
  credentials_ = load_or_create_credentials(options_.config_dir);
  tls_ = make_tls_context(credentials_);
  versions_ = std::make_unique<FileTrustStore>(options_.config_dir / "paired_versions.json");
  own_.device_id = credentials_.device_id;
  own_.device_name = local_device_name();
  own_.device_type = "desktop";
  own_.protocol_version = kProtocolVersion;

  // The first free port of the range; a port above the range is taken alone.
  int first = options_.first_port;
  // A first port of 0 makes the range 0 to 0: one try, in which the system picks the port.
  int last = first == 0 ? 0 : std::max(first, kMaxLinkPort);
  for (int port = first; port <= last && !acceptor_; ++port) {
    tcp::acceptor a(app_.io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    // Each step runs only if the one before it succeeded, so a single ec covers them all. A failed
    // acceptor closes at the end of its round and the next port is tried.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      a.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    // Read back from the socket, since the requested number may have been 0.
    tcp_port_ = a.local_endpoint().port();
    acceptor_.emplace(std::move(a));
  }
  if (!acceptor_) {
    throw std::runtime_error("no free TCP port for phone links between " + std::to_string(first) +
                             " and " + std::to_string(last));
  }
  std::cout << "link: device " << own_.device_id << " listening on TCP port " << tcp_port_
            << std::endl;

  // Discovery is optional, unlike the TCP listener. On failure discovery_ stays empty, which also
  // makes announce do nothing, while phones that know our address can still connect.
  udp::socket d(app_.io);
  boost::system::error_code ec;
  d.open(udp::v4(), ec);
  if (!ec) d.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) d.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec)
    d.bind(udp::endpoint(asio::ip::address_v4::any(),
                         static_cast<unsigned short>(options_.discovery_port)),
           ec);
  if (ec) {
    std::cerr << "link: discovery off, UDP port " << options_.discovery_port
              << " unavailable: " << ec.message() << std::endl;
  } else {
    discovery_.emplace(std::move(d));
    asio::co_spawn(app_.io, discovery_loop(), asio::detached);
  }

  app_.pairing.add_payload_contributor(
      [this, alive = std::weak_ptr<bool>(alive_)](nlohmann::json& payload) {
        if (alive.lock()) contribute_payload(payload);
      });
  // The device model tells the phone itself; the link only drops the trust.
  app_.devices.on_unpaired([this, alive = std::weak_ptr<bool>(alive_)](const std::string& id) {
    if (!alive.lock()) return;
    auto it = peers_.find(id);
    try {
      // The version record goes even when the device is not connected. A failure is only logged,
      // so that an open link still loses its paired state below.
      versions_->remove(id);
    } catch (const std::exception& e) {
      std::cerr << "link: " << e.what() << std::endl;
    }
    if (it == peers_.end()) return;
    // Without this an open link would go on having its packets dispatched after the unpairing.
    it->second->paired = false;
    it->second->connection->set_max_line(kMaxIdentityLine);
  });

  asio::co_spawn(app_.io, accept_loop(), asio::detached);
  if (options_.broadcast) announce();
}

// Closing the two sockets makes the waiting accept and receive complete with an error, which ends
// their loops. A second call, such as the destructor's after an explicit stop, finds no peers
// left.
void LanLinkService::stop() {
  boost::system::error_code ec;
  if (acceptor_) acceptor_->close(ec);
  if (discovery_) discovery_->close(ec);
  for (auto& [id, peer] : peers_) {
    if (peer->pair_timer) peer->pair_timer->cancel();
    peer->connection->close();
  }
  peers_.clear();
}

void LanLinkService::contribute_payload(nlohmann::json& payload) {
  payload["device_id"] = own_.device_id;
  payload["device_name"] = own_.device_name;
  payload["addresses"] = lan_addresses();
  payload["tcp_port"] = tcp_port_;
  payload["protocol_version"] = kProtocolVersion;
  payload["certificate_sha256"] = sha256_fingerprint(credentials_.cert.get());
  // Keep announcing ourselves while the code can still be scanned.
  if (options_.broadcast) {
    // Ten minutes is the fallback for a payload without an integer expires_at, which is read as
    // seconds since the Unix epoch.
    auto until = std::chrono::system_clock::now() + std::chrono::minutes(10);
    if (auto expires = payload.find("expires_at");
        expires != payload.end() && expires->is_number_integer()) {
      until =
          std::chrono::system_clock::time_point(std::chrono::seconds(expires->get<std::int64_t>()));
    }
    // Taking the later time means a new code never shortens the window of an earlier one. A
    // running loop rereads announce_until_ each round and so follows the extension, while
    // announcing_ keeps a second loop from starting beside it.
    announce_until_ = std::max(announce_until_, until);
    if (!announcing_) {
      announcing_ = true;
      asio::co_spawn(app_.io, announce_loop(), asio::detached);
    }
  }
}

void LanLinkService::announce() {
  if (!discovery_) return;
  Identity id = current_identity();
  // Only the broadcast identity carries the port. A receiver needs it to connect back, and
  // discovery_loop itself skips announcements without one.
  id.tcp_port = tcp_port_;
  // The handler shares ownership of the text, because the bytes must stay valid until the send
  // completes, after this method has returned.
  auto data = std::make_shared<std::string>(serialize_packet(id.to_packet()));
  udp::endpoint to(asio::ip::address_v4::broadcast(),
                   static_cast<unsigned short>(options_.discovery_port));
  discovery_->async_send_to(
      asio::buffer(*data), to, [data](boost::system::error_code ec, std::size_t) {
        if (ec) std::cerr << "link: broadcast failed: " << ec.message() << std::endl;
      });
}

asio::awaitable<void> LanLinkService::announce_loop() {
  // Copying the shared_ptr keeps the flag readable even once the service itself is destroyed; the
  // other coroutines here do the same.
  auto alive = alive_;
  asio::steady_timer timer(app_.io);
  // The end is checked before each broadcast: a window of 12 seconds gives broadcasts at about 0,
  // 5 and 10 seconds, and the loop ends at 15.
  while (*alive && std::chrono::system_clock::now() < announce_until_) {
    announce();
    timer.expires_after(std::chrono::seconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !*alive) co_return;
  }
  announcing_ = false;
}

// Handshakes under way count as unpaired, because it is not yet known who is calling. With 40
// unpaired peers and 2 handshakes the default limit of 42 is reached.
std::size_t LanLinkService::unpaired_count() const {
  std::size_t n = handshakes_;
  for (const auto& [id, peer] : peers_) {
    if (!peer->paired) ++n;
  }
  return n;
}

// Compares the Peer object and not just the id. After a phone reconnects, its old Peer has the
// same id but is no longer the entry in peers_, so late events from the old link can be told
// apart.
bool LanLinkService::is_current(const std::shared_ptr<Peer>& peer) const {
  auto it = peers_.find(peer->connection->peer().device_id);
  return it != peers_.end() && it->second == peer;
}

asio::awaitable<void> LanLinkService::accept_loop() {
  auto alive = alive_;
  while (*alive && acceptor_ && acceptor_->is_open()) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // The service may have gone during the wait, so this test has to come before any member is
    // used.
    if (!*alive) co_return;
    if (ec) {
      // These codes mean the acceptor itself was closed; after other errors the loop goes back to
      // accepting.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    if (unpaired_count() >= options_.max_unpaired_links) {
      // Paired phones may still come back; only a strange peer finds the door shut.
      socket.close(ec);
      std::cerr << "link: refused a connection, too many unpaired links" << std::endl;
      continue;
    }
    // A coroutine of its own for each handshake keeps a slow phone from holding up the next
    // accept.
    asio::co_spawn(app_.io, incoming(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LanLinkService::incoming(tcp::socket socket) {
  auto alive = alive_;
  ++handshakes_;
  boost::system::error_code ec;
  // Taken now for the log line below, because the socket is about to be moved away. Passing ec
  // keeps a peer that has already disconnected from causing an exception.
  auto remote = socket.remote_endpoint(ec);
  HandshakeOptions hs{current_identity(), options_.setup_timeout};
  HandshakeResult result = co_await handshake_as_acceptor(std::move(socket), *tls_, hs);
  if (!*alive) co_return;
  // Counted down before adopt, whose own limit check would otherwise count this same link as a
  // running handshake.
  --handshakes_;
  if (!result.stream) {
    std::cerr << "link: refused " << remote.address().to_string() << ": " << result.error
              << std::endl;
    co_return;
  }
  adopt(std::move(result));
}

// Requires announced.tcp_port to be set, as it is dereferenced unchecked; discovery_loop, the
// caller, guarantees it.
asio::awaitable<void> LanLinkService::outgoing(asio::ip::address address, Identity announced) {
  auto alive = alive_;
  ++handshakes_;
  auto socket = std::make_shared<tcp::socket>(app_.io);
  asio::steady_timer timer(app_.io, std::chrono::seconds(5));
  // Limits the connect to five seconds: closing the socket makes the pending async_connect
  // complete with an error. The handler holds the socket weakly, so the timer does not prolong its
  // life.
  timer.async_wait([weak = std::weak_ptr<tcp::socket>(socket)](boost::system::error_code ec) {
    if (auto s = weak.lock(); s && !ec) s->close(ec);
  });
  boost::system::error_code ec;
  co_await socket->async_connect(
      tcp::endpoint(address, static_cast<unsigned short>(*announced.tcp_port)),
      asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (!*alive) co_return;
  if (ec) {
    --handshakes_;
    co_return;
  }
  HandshakeOptions hs{current_identity(), options_.setup_timeout};
  HandshakeResult result =
      co_await handshake_as_connector(std::move(*socket), *tls_, hs, announced);
  if (!*alive) co_return;
  --handshakes_;
  if (!result.stream) {
    std::cerr << "link: could not link to " << address.to_string() << ": " << result.error
              << std::endl;
    co_return;
  }
  adopt(std::move(result));
}

// Decides whether a finished handshake becomes a link. A device on record must show its pinned
// certificate and a protocol version no lower than the stored one, while an unknown device must
// fit under the unpaired limit. A refusal returns early, before a LinkConnection is built or
// peers_ is touched.
void LanLinkService::adopt(HandshakeResult result) {
  const std::string id = result.peer.device_id;
  bool paired = false;
  if (auto record = app_.devices.record(id)) {
    // Paired before: only the certificate pinned then will do.
    X509Ptr pinned = cert_from_pem(record->certificate);
    if (!same_certificate(pinned.get(), result.peer_cert.get())) {
      std::cerr << "link: refused " << id << ": certificate differs from the pinned one"
                << std::endl;
      return;
    }
    // With version 8 on record, a link speaking 7 is refused while 8 or 9 passes. No record means
    // no version check.
    if (auto known = versions_->find(id);
        known && known->protocol_version > result.peer.protocol_version) {
      std::cerr << "link: refused " << id << ": protocol version " << result.peer.protocol_version
                << " is older than the " << known->protocol_version << " it paired with"
                << std::endl;
      return;
    }
    paired = true;
  } else if (unpaired_count() >= options_.max_unpaired_links) {
    std::cerr << "link: refused " << id << ": too many unpaired links" << std::endl;
    return;
  }

  auto connection =
      std::make_shared<LinkConnection>(std::move(result.stream), result.peer,
                                       std::move(result.peer_cert), std::move(result.leftover));
  auto peer = std::make_shared<Peer>();
  peer->connection = connection;
  peer->link = std::make_shared<LanLink>(connection);
  peer->paired = paired;
  // Until it is paired, a peer only needs identity and pair packets, so it gets the smaller line
  // limit. The limit is set before start, so it holds from the first packet delivered.
  connection->set_max_line(paired ? kMaxPacketLine : kMaxIdentityLine);

  if (auto old = peers_.find(id); old != peers_.end()) drop(old->second, "replaced by a new link");
  peers_[id] = peer;
  app_.devices.attach(peer->link);
  // The peer owns the connection, and the connection is given these handlers; a strong reference
  // in them would form a cycle that keeps both alive.
  std::weak_ptr<Peer> weak = peer;
  auto alive = std::weak_ptr<bool>(alive_);
  connection->start(
      [this, weak, alive](Packet packet) {
        auto p = weak.lock();
        if (p && alive.lock()) handle_packet(p, std::move(packet));
      },
      [this, weak, alive](const std::string& reason) {
        auto p = weak.lock();
        if (p && alive.lock()) drop(p, reason);
      });
  std::cout << "link: " << (paired ? "paired" : "unpaired") << " device " << id << " ("
            << result.peer.device_name << ") connected from "
            << connection->remote().address().to_string() << std::endl;
}

void LanLinkService::drop(const std::shared_ptr<Peer>& peer, const std::string& reason) {
  const std::string id = peer->connection->peer().device_id;
  // The phone is not told, because the connection closes on the next line.
  end_pending(peer, false);
  peer->connection->close();
  if (is_current(peer)) {
    peers_.erase(id);
    app_.devices.detach(id, peer->link.get());
    std::cout << "link: device " << id << " disconnected: " << reason << std::endl;
  }
}

// Gives up a waiting pair request and does nothing if there is none, so drop can call it
// unconditionally. Only the timeout sets tell_phone: in drop the connection is closing, and in
// handle_pair the phone itself withdrew.
void LanLinkService::end_pending(const std::shared_ptr<Peer>& peer, bool tell_phone) {
  if (!peer->confirmation_id) return;
  if (peer->pair_timer) peer->pair_timer->cancel();
  peer->pair_timer.reset();
  app_.pairing.cancel(*peer->confirmation_id);
  peer->confirmation_id.reset();
  if (tell_phone) peer->connection->send(Packet::make(kPair, {{"pair", false}}));
}

void LanLinkService::handle_packet(const std::shared_ptr<Peer>& peer, Packet packet) {
  // A packet can still arrive from a link that was dropped or replaced; it must not act for the
  // device's newer link.
  if (!is_current(peer)) return;
  const std::string& id = peer->connection->peer().device_id;
  if (packet.type == kIdentityType) {
    // The link's identity was fixed by the handshake; a packet naming another
    // device is a peer speaking for someone else.
    if (get_string(packet.body, "deviceId") != id) {
      drop(peer, "packet device id disagrees with the link's identity");
    }
    return;
  }
  // Comes before the paired test, since an unpaired phone needs this packet to become paired.
  if (packet.type == kPair) {
    handle_pair(peer, packet);
    return;
  }
  if (!peer->paired) {
    // Unpaired peers get nothing done; they are told they are not paired.
    peer->connection->send(Packet::make(kPair, {{"pair", false}}));
    return;
  }
  if (packet.type == kBattery) {
    auto charge = get_int(packet.body, "currentCharge");
    // 0 to 100 is stored and -1 clears the reading. Any other value, such as 101, or a missing one
    // leaves the last reading in place.
    if (charge && *charge >= 0 && *charge <= 100) {
      app_.devices.set_battery(id, static_cast<int>(*charge));
    } else if (charge && *charge == -1) {
      app_.devices.set_battery(id, std::nullopt);
    }
    return;
  }
  app_.packets.dispatch(id, packet.type, packet.body);
}

// What a pair packet does depends on the link's state. A false withdraws a waiting request or,
// failing that, unpairs a paired device. A true is confirmed at once for a paired device, ignored
// while a request waits, and otherwise becomes a PairRequest for app_.pairing. Without a usable
// "pair" value nothing happens.
void LanLinkService::handle_pair(const std::shared_ptr<Peer>& peer, const Packet& packet) {
  const Identity& who = peer->connection->peer();
  auto pair = get_bool(packet.body, "pair");
  if (!pair) return;
  if (!*pair) {
    if (peer->confirmation_id) {
      end_pending(peer, false);
    } else if (peer->paired) {
      app_.devices.remove(who.device_id);
      peer->paired = false;
      peer->connection->set_max_line(kMaxIdentityLine);
      std::cout << "link: device " << who.device_id << " unpaired by the phone" << std::endl;
    }
    return;
  }
  if (peer->paired) {
    // Still trusted under the pinned certificate: confirm rather than ask again.
    peer->connection->send(Packet::make(kPair, {{"pair", true}}));
    return;
  }
  if (peer->confirmation_id) return;  // already asking
  // A blocked device gets the same answer as a refused one, without a request reaching
  // app_.pairing.
  if (app_.devices.is_blocked(who.device_id)) {
    peer->connection->send(Packet::make(kPair, {{"pair", false}}));
    return;
  }
  std::optional<std::int64_t> timestamp;
  // Below version 8 no timestamp is demanded, and the empty optional is passed on to
  // verification_key.
  if (who.protocol_version >= 8) {
    timestamp = get_int(packet.body, "timestamp");
    if (!timestamp) {
      std::cerr << "link: ignored a pair request without timestamp from " << who.device_id
                << std::endl;
      return;
    }
    // A clock that is ahead counts the same as one that is behind: with the default tolerance of
    // 1800 seconds, a difference of 1800 passes and 1801 is refused.
    if (std::llabs(*timestamp - now_seconds()) > options_.clock_tolerance.count()) {
      std::cerr << "link: refused a pair request from " << who.device_id << ": clocks out of sync"
                << std::endl;
      peer->connection->send(Packet::make(kPair, {{"pair", false}}));
      return;
    }
  }

  core::PairRequest req;
  req.device_id = who.device_id;
  req.device_name = who.device_name;
  req.certificate = cert_to_pem(peer->connection->peer_cert());
  // An empty token is treated as no token at all.
  if (auto token = get_string(packet.body, "pairing_token"); token && !token->empty()) {
    req.pairing_token = *token;
  }
  // Takes the timestamp the phone sent rather than our own clock, which could differ from it by up
  // to the tolerance.
  req.extra["verification_key"] =
      verification_key(credentials_.cert.get(), peer->connection->peer_cert(), timestamp);
  std::weak_ptr<Peer> weak = peer;
  auto alive = std::weak_ptr<bool>(alive_);
  // May run long after handle_pair has returned, when the link could be gone, so it locks the peer
  // again. The timer and id are cleared before the answer is sent, which leaves nothing for the
  // timeout to end.
  req.on_decision = [this, weak, alive](bool accepted) {
    auto p = weak.lock();
    if (!p || !alive.lock()) return;
    if (p->pair_timer) p->pair_timer->cancel();
    p->pair_timer.reset();
    p->confirmation_id.reset();
    p->connection->send(Packet::make(kPair, {{"pair", accepted}}));
    if (accepted) {
      const Identity& who = p->connection->peer();
      try {
        // Stores the version that adopt compares on later connections. A failed write is logged
        // and the pairing still stands.
        versions_->put({who.device_id, who.device_name, who.device_type, who.protocol_version,
                        cert_to_pem(p->connection->peer_cert())});
      } catch (const std::exception& e) {
        std::cerr << "link: " << e.what() << std::endl;
      }
      // From here handle_packet lets this link's packets through to dispatch, which is why the
      // larger line limit follows.
      p->paired = true;
      p->connection->set_max_line(kMaxPacketLine);
      std::cout << "link: device " << p->connection->peer().device_id << " paired" << std::endl;
    }
  };
  auto confirmation = app_.pairing.request(std::move(req));
  // No confirmation id means there is nothing to wait for, so the phone is refused at once and no
  // timer starts.
  if (!confirmation) {
    peer->connection->send(Packet::make(kPair, {{"pair", false}}));
    return;
  }
  peer->confirmation_id = *confirmation;
  peer->pair_timer = std::make_shared<asio::steady_timer>(app_.io, options_.pair_timeout);
  peer->pair_timer->async_wait([this, weak, alive](boost::system::error_code ec) {
    auto p = weak.lock();
    // Cancelling the timer also completes this wait, with ec set, so a request already decided or
    // withdrawn is not reported as timed out.
    if (ec || !p || !alive.lock()) return;
    std::cout << "link: pair request from " << p->connection->peer().device_id << " timed out"
              << std::endl;
    end_pending(p, true);
  });
}

// Turns announcements from phones into outgoing links. A datagram must hold one identity packet
// that includes a TCP port; it is then passed over if it is our own, or if the device is already
// linked, blocked, heard within the last second, or unpaired while the limit is reached.
asio::awaitable<void> LanLinkService::discovery_loop() {
  auto alive = alive_;
  // The extra byte shows when a datagram is too long: one of exactly the limit gives n equal to
  // it, while a longer one gives n one higher and is skipped below.
  std::string buffer(kMaxIdentityLine + 1, '\0');
  while (*alive && discovery_ && discovery_->is_open()) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = co_await discovery_->async_receive_from(
        asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    if (n > kMaxIdentityLine) continue;
    std::string_view line(buffer.data(), n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ParseResult parsed = parse_packet(line, kMaxIdentityLine);
    if (!parsed.packet) continue;
    IdentityResult id = identity_from_packet(*parsed.packet);
    if (!id.identity || !id.identity->tcp_port) continue;
    const std::string& device_id = id.identity->device_id;
    // Our own broadcasts can come back to this socket, so our id is filtered out.
    if (device_id == own_.device_id || peers_.count(device_id)) continue;
    if (app_.devices.is_blocked(device_id)) continue;
    auto now = std::chrono::steady_clock::now();
    auto& last = recently_announced_[device_id];
    // A skipped announcement does not move the stored time. With arrivals at 0, 0.4 and 1.2
    // seconds, the second is skipped and the third passes, being measured from 0.
    if (now - last < std::chrono::seconds(1)) continue;
    last = now;
    // Bounds the map, whose keys come from whatever arrives on the network. It must follow the
    // write above, because clearing invalidates the reference last. Forgetting an entry costs at
    // most an early repeat attempt.
    if (recently_announced_.size() > 256) recently_announced_.clear();
    // A paired device is let through at the limit, as it will not add to the unpaired links once
    // adopted.
    if (unpaired_count() >= options_.max_unpaired_links && !app_.devices.is_paired(device_id)) {
      continue;
    }
    // Connects to the address the datagram came from, using the announced port. device_id refers
    // into the identity moved here, so it must not be used afterwards.
    asio::co_spawn(app_.io, outgoing(from.address(), std::move(*id.identity)), asio::detached);
  }
}

}  // namespace halcyra::link

namespace halcyra {

void install_link(App& app) {
  // Lives as long as the process: links hold references to it until the end.
  static link::LanLinkService* service = nullptr;
  // A malformed port variable and a range without a free TCP port both end in the handler below,
  // so neither stops the caller.
  try {
    service = new link::LanLinkService(app, link::LanLinkOptions::from_environment());
    service->start();
  } catch (const std::exception& e) {
    // The page keeps working without phones; say why they cannot reach us.
    std::cerr << "link: phone links unavailable: " << e.what() << std::endl;
  }
}

}  // namespace halcyra
