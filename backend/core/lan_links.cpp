/*
 * Finds phones on the local network and turns each finished handshake into a link the device
 * registry can use. start loads the credentials, fills in this PC's identity, then listens and
 * begins discovery, so both can read that identity from the outset. An announcement leads to an
 * outgoing connection if admission thinks it worthwhile. established puts the peer through
 * admission, attaches it to the registry and starts the connection, whose packets then flow to the
 * RemoteDevice. Pairing codes are extended with the details a phone needs to reach this PC.
 */
#include "core/lan_links.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "common/log.h"
#include "common/packet_fields.h"
#include "core/lan_phone_link.h"
#include "link/device_id.h"

namespace halcyra::core {

namespace {

// Types the backend sends to phones.
const std::vector<std::string> kOutgoing = {"kdeconnect.findmyphone.request",
                                            "kdeconnect.ping",
                                            "kdeconnect.clipboard",
                                            "kdeconnect.clipboard.connect",
                                            "kdeconnect.share.request",
                                            "kdeconnect.sms.request",
                                            "kdeconnect.sms.request_conversations",
                                            "kdeconnect.sms.request_conversation",
                                            "kdeconnect.sms.request_attachment",
                                            "kdeconnect.contacts.request_all_uids_timestamps",
                                            "kdeconnect.contacts.request_vcards_by_uid",
                                            "kdeconnect.notification.request",
                                            "kdeconnect.notification.reply",
                                            "kdeconnect.notification.action",
                                            "kdeconnect.mpris.request",
                                            "kdeconnect.battery.request",
                                            "kdeconnect.mpris",
                                            "kdeconnect.halcyra.call.control",
                                            "kdeconnect.telephony.request_mute",
                                            "kdeconnect.halcyra.screen.request",
                                            "kdeconnect.halcyra.screen.input",
                                            "kdeconnect.halcyra.webcam.request"};

// Used by contribute_payload when the payload has no expires_at.
constexpr std::chrono::minutes kAnnounceWithoutExpiry{10};

// IPv4 addresses of the interfaces that are up, loopback left out.
std::vector<std::string> lan_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list is simply empty, and the caller carries on without addresses.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    link::asio::ip::address_v4 addr(ntohl(sin->sin_addr.s_addr));
    out.push_back(addr.to_string());
  }
  // The entries are strings of their own, so the system's list can be freed before they are
  // returned.
  freeifaddrs(list);
  return out;
}

}  // namespace

// Nothing is opened here; credentials, listener and discovery wait for start.
LanLinks::LanLinks(Domain& domain)
    : domain_(domain),
      config_(domain.config.link),
      admission_(domain.devices, domain.config.link.max_unpaired_links) {}

LanLinks::~LanLinks() {
  *alive_ = false;
  stop();
}

// Built anew on each call, so a packet handler registered after start still shows up in the next
// identity given out.
link::Identity LanLinks::current_identity() const {
  link::Identity id = own_;
  // A phone sends only what we list, so the list is exactly what has a handler: a type handled
  // but left out would never arrive, one listed but unhandled would be sent for nothing.
  id.incoming_capabilities = domain_.packets.types();
  id.outgoing_capabilities = kOutgoing;
  return id;
}

void LanLinks::start() {
  // Credentials come first, because both the TLS context and the device id are taken from them.
  credentials_ = link::load_or_create_credentials(domain_.config.config_dir);
  tls_ = link::make_tls_context(credentials_);
  own_.device_id = credentials_.device_id;
  own_.device_name = link::local_device_name();
  own_.device_type = "desktop";
  own_.protocol_version = link::kProtocolVersion;

  setup_ = std::make_unique<link::LinkSetup>(
      domain_.io, tls_, [this] { return current_identity(); }, config_.setup_timeout,
      config_.max_handshakes);
  int port = setup_->listen(config_.first_port,
                            [this](link::HandshakeResult r) { established(std::move(r)); });
  log::info("link", "this PC is device ", own_.device_id, ", listening on TCP port ", port);

  // Discovery follows the listener because the announced identity carries the TCP port.
  discovery_ = std::make_unique<link::Discovery>(
      domain_.io, config_.discovery_port,
      [this] {
        auto id = current_identity();
        id.tcp_port = tcp_port();
        return id;
      },
      [this](const link::asio::ip::address& address, link::Identity identity) {
        announced(address, std::move(identity));
      });
  discovery_->start();

  // The codes belong to the domain and may outlive this object. The weak pointer can no longer be
  // locked once alive_ is gone, so a later payload does not touch a dead this.
  domain_.codes.add_payload_contributor(
      [this, alive = std::weak_ptr<bool>(alive_)](nlohmann::json& payload) {
        if (alive.lock()) contribute_payload(payload);
      });
  if (config_.broadcast) discovery_->announce();
}

void LanLinks::stop() {
  // Both pointers are null until start has run, and the destructor calls stop either way.
  if (setup_) setup_->stop();
  if (discovery_) discovery_->stop();
}

void LanLinks::contribute_payload(nlohmann::json& payload) {
  payload["device_id"] = own_.device_id;
  payload["device_name"] = own_.device_name;
  // Read afresh for every payload, so a change of network shows in the next code.
  payload["addresses"] = lan_addresses();
  payload["tcp_port"] = tcp_port();
  payload["protocol_version"] = link::kProtocolVersion;
  payload["certificate_sha256"] = link::sha256_fingerprint(credentials_.cert.get());
  // Keep announcing ourselves while the code can still be scanned.
  if (config_.broadcast && discovery_) {
    auto until = std::chrono::system_clock::now() + kAnnounceWithoutExpiry;
    if (auto expires = PacketFields(payload).integer("expires_at")) {
      // expires_at is in seconds since the epoch. A code that expires 120 s from now is announced
      // for two minutes, not for the ten of the fallback.
      until = std::chrono::system_clock::time_point(std::chrono::seconds(*expires));
    }
    discovery_->announce_until(until);
  }
}

void LanLinks::announced(const link::asio::ip::address& address, link::Identity identity) {
  // At this point the identity is only what the announcement claims; the certificate is judged in
  // established, after the handshake.
  if (!admission_.worth_reaching(identity.device_id)) return;
  setup_->connect(address, std::move(identity));
}

void LanLinks::established(link::HandshakeResult result) {
  // Copied because result is taken apart below and the closing callback needs the id long
  // afterwards.
  const std::string id = result.peer.device_id;
  // This must precede the moves below, since it borrows the peer's certificate. On a refusal the
  // early return drops the result, and the phone never reaches the registry.
  if (auto why = admission_.refusal(id, result.peer_cert.get(), result.peer.protocol_version)) {
    log::warning("link", "refused device ", id, " (", result.peer.device_name, "): ", *why);
    return;
  }
  // The stream, certificate and leftover are moved out, but peer is not, because its name and type
  // are read again below.
  auto connection = std::make_shared<link::LinkConnection>(std::move(result.stream), result.peer,
                                                           std::move(result.peer_cert),
                                                           std::move(result.leftover));
  PayloadSettings payloads;
  payloads.io = &domain_.io;
  payloads.tls = tls_;
  payloads.offer.first_port = config_.payload_first_port;
  payloads.offer.last_port = config_.payload_last_port;
  payloads.offer.connect_window = config_.payload_window;
  auto phone = std::make_shared<LanPhoneLink>(connection, credentials_.cert.get(), payloads);
  // Attached before the connection starts, so the first packet already has a device to go to.
  auto device = domain_.devices.attach(phone, result.peer.device_name, result.peer.device_type);

  // Held weakly, so the callbacks stored in the connection do not keep the device or the phone
  // link alive.
  std::weak_ptr<RemoteDevice> weak_device = device;
  std::weak_ptr<LanPhoneLink> weak_phone = phone;
  auto alive = std::weak_ptr<bool>(alive_);
  connection->start(
      [weak_device, weak_phone, alive](link::Packet packet) {
        auto d = weak_device.lock();
        auto p = weak_phone.lock();
        if (!d || !p || !alive.lock()) return;
        if (packet.type == link::kIdentityType) {
          // The link's identity was fixed by the handshake; a packet naming another device is
          // a peer speaking for someone else.
          if (PacketFields(packet.body).string("deviceId") != d->id()) {
            // A missing deviceId ends up here too, because an empty optional never equals the id.
            d->drop_link("packet device id disagrees with the link's identity");
          }
          // Identity packets stop here even when they match; they never reach on_packet.
          return;
        }
        // Null tells on_packet that there is no payload. Otherwise it points into this packet, so
        // it is valid only during the call.
        const nlohmann::json* info = packet.payload_size ? &packet.payload_transfer_info : nullptr;
        d->on_packet(*p, packet.type, packet.body, packet.payload_size, info);
      },
      [this, weak_phone, alive, id](const std::string& reason) {
        auto p = weak_phone.lock();
        if (!p || !alive.lock()) return;
        auto d = domain_.devices.device(id);
        // detach is told which link closed, and the disconnection is logged only when it returns
        // true.
        if (d && d->detach(p.get()))
          log::info("link", "device ", id, " (", d->name(), ") disconnected: ", reason);
      });
  log::info("link", device->paired() ? "paired" : "unpaired", " device ", id, " (",
            result.peer.device_name, ") connected from ",
            connection->remote().address().to_string());
}

}  // namespace halcyra::core
