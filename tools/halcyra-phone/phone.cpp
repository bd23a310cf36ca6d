/*
 * Plays a phone towards one desktop at a time: it dials the desktop, or announces itself and is
 * dialled, then trades packets over a single link. connect() and announce() both drop the old link
 * first and end in adopt(), which checks the desktop's certificate against the stored one and
 * hooks on_packet() to the new link. Pairing lives in paired_, requested_ and refused_, moved by
 * our commands and the desktop's pair packets, while the trust store carries it to later links.
 * Features reach the link through callbacks built in the constructor, and emit() prints events and
 * wakes whoever waits on wake_.
 */
#include "phone.h"

#include <algorithm>
#include <fstream>
#include <iostream>

#include "common/packet_fields.h"
#include "device_id.h"
#include "line_io.h"
#include "phone_find_pc.h"
#include "phone_mpris.h"
#include "phone_notifications.h"
#include "phone_sms.h"
#include "phone_telephony.h"

namespace halcyra::phone {

namespace {

constexpr const char* kPair = "kdeconnect.pair";

// Wall-clock time since the epoch, not a steady clock, because the value goes to another device in
// the pair request.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Credentials load_credentials(const PhoneOptions& options) {
  if (options.device_id) {
    std::filesystem::create_directories(options.state_dir);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the credentials are loaded from the same directory.
    std::ofstream(options.state_dir / "device_id") << *options.device_id << "\n";
  }
  return load_or_create_credentials(options.state_dir);
}

}  // namespace

// Members are built in the order phone.h declares them: credentials_ reads options_, tls_ needs
// credentials_, and share_ and screen_ need tls_. The callbacks handed out here capture `this`, so
// a Phone must stay at the address where it was constructed.
Phone::Phone(asio::io_context& io, PhoneOptions options)
    : io_(io),
      options_(std::move(options)),
      credentials_(load_credentials(options_)),
      tls_(make_tls_context(credentials_, options_.tls12_only)),
      trust_(options_.state_dir / "trusted_desktops.json"),
      wake_(io),
      share_(
          io, tls_,
          options_.received_dir.empty() ? options_.state_dir / "received" : options_.received_dir,
          [this](const std::string& line) { emit(line); }),
      screen_(io, tls_, [this](const std::string& line) { emit(line); }) {
  // A claimed id changes only what the identity packet says; the certificate and its own id stay
  // as loaded.
  own_.device_id = options_.claimed_id.value_or(credentials_.device_id);
  own_.device_name = options_.device_name;
  own_.device_type = "phone";
  own_.protocol_version = options_.protocol_version;
  PhoneLinkSide side{[this](const std::string& type, const nlohmann::json& body) {
                       if (!connected()) return false;
                       // A missing link gives a plain false, while an unlisted type also prints an
                       // error event. The connection is checked first because unlisted() finds
                       // nothing to object to without a link.
                       if (auto e = unlisted(type); !e.empty()) {
                         emit("error " + e);
                         return false;
                       }
                       link_->send(Packet::make(type, body));
                       return true;
                     },
                     [this](const std::string& line) { emit(line); },
                     [this](const std::string& type, const nlohmann::json& body,
                            std::string payload, std::function<void(bool)> done) {
                       return send_with_payload(type, body, std::move(payload), std::move(done));
                     },
                     [this](const std::string& type, const nlohmann::json& body,
                            std::shared_ptr<const std::string> data) -> std::string {
                       std::string error;
                       // Unlike the plain send above, this path insists on a paired desktop and
                       // hands the reason back as text instead of printing it.
                       LinkConnection* link = paired_link(error);
                       if (!link) return error;
                       if (auto e = unlisted(type); !e.empty()) return e;
                       return share_.send_data(*link, Packet::make(type, body), std::move(data),
                                               body.value("filename", type));
                     }};
  features_.push_back(std::make_unique<PhoneNotifications>(side));
  features_.push_back(std::make_unique<PhoneSms>(side));
  features_.push_back(std::make_unique<PhoneTelephony>(side, options_.call_control));
  features_.push_back(std::make_unique<PhoneMpris>(side));
  features_.push_back(std::make_unique<PhoneFindPc>(side));
  // The configured lists come first and each feature's types are appended to them, so features_
  // must be filled before this point. Repeated types are not merged.
  own_.incoming_capabilities = options_.incoming;
  own_.outgoing_capabilities = options_.outgoing;
  // Like the Android app, we list every feature's packets.
  for (const auto& f : features_) {
    for (auto& t : f->incoming()) own_.incoming_capabilities.push_back(t);
    for (auto& t : f->outgoing()) own_.outgoing_capabilities.push_back(t);
  }
}

// Asks the features in the order they were added and stops at the first that knows the command.
// True means recognised, not successful: a failed command also returns true, with the reason in
// `error`.
bool Phone::feature_command(const std::vector<std::string>& words, const std::string& rest,
                            std::string& error) {
  for (const auto& f : features_)
    if (f->command(words, rest, error)) return true;
  return false;
}

Identity Phone::identity() const { return own_; }

void Phone::emit(const std::string& line) {
  std::cout << "event " << line << std::endl;
  // Cancelling completes the pending waits with an abort error, which here means "something
  // happened". It is not remembered for a wait that starts later, so a waiter has to look at the
  // state before it waits.
  wake_.cancel();
}

// Looks through packets received while paired, over all links of this Phone, since packets_seen_
// is not cleared on disconnect. Pair packets, and packets that arrive before pairing, are not
// recorded there.
bool Phone::has_packet(const std::string& type) const {
  for (const auto& t : packets_seen_) {
    if (t == type) return true;
  }
  return false;
}

// Tests only for an open link, not for pairing, so the commands built on it also work towards an
// unpaired desktop; paired_link() is the stricter check.
std::string Phone::require_link() const {
  return connected() ? std::string{} : std::string("not connected");
}

// The desktop holds us to its own 1 s; our side is more patient.
static HandshakeOptions handshake_options(const Identity& own) {
  HandshakeOptions o;
  o.own = own;
  o.setup_timeout = std::chrono::milliseconds(5000);
  return o;
}

asio::awaitable<std::string> Phone::connect(const std::string& host, int port) {
  // The old link has to go before anything can fail: the closing connected() test would otherwise
  // see it and report success after adopt() refused the new one.
  disconnect();
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // Not a literal address, so it is looked up as a name. Just the first result is tried.
  if (ec) {
    tcp::resolver resolver(io_);
    auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec || results.empty()) co_return "cannot resolve " + host;
    address = results.begin()->endpoint().address();
  }
  tcp::socket socket(io_);
  co_await socket.async_connect(tcp::endpoint(address, static_cast<unsigned short>(port)),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "cannot connect to " + host + ":" + std::to_string(port) + ": " + ec.message();
  // This branch never reaches the handshake and returns a text in every case, so a hang-up by the
  // desktop also comes back as a non-empty result.
  if (options_.identity_padding > 0) {
    // Oversized identity: written raw, the desktop is expected to hang up.
    Packet p = identity().to_packet();
    p.body["padding"] = std::string(options_.identity_padding, 'x');
    std::string line = serialize_packet(p);
    co_await asio::async_write(socket, asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, ec));
    std::string buffer;
    LineResult answer = co_await read_line(socket, buffer, 1024);
    if (answer.line) co_return "the desktop answered an oversized identity";
    co_return ec ? "connection closed: " + ec.message() : "connection closed by the desktop";
  }
  HandshakeResult result = co_await handshake_as_connector(
      std::move(socket), *tls_, handshake_options(identity()), std::nullopt);
  if (!result.stream) co_return result.error;
  adopt(std::move(result));
  // adopt() returns nothing; when it refuses the certificate it leaves link_ empty, and that is
  // what is tested here.
  co_return connected() ? std::string{} : std::string("link refused");
}

asio::awaitable<std::string> Phone::announce(const std::string& host, int udp_port,
                                             std::chrono::milliseconds wait) {
  disconnect();
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) co_return "not an address: " + host;
  // The desktop answers an announcement by connecting to our tcpPort.
  tcp::acceptor acceptor(io_);
  int port = 0;
  // Takes the first port that opens, binds and listens. If bind fails on the first port, listen is
  // skipped, close() makes is_open() false again and the loop goes on to the next; a success
  // leaves the acceptor open and ends the loop. Binding to loopback means that only a desktop on
  // this machine can connect.
  for (int p = kMinLinkPort; p <= kMaxLinkPort && !acceptor.is_open(); ++p) {
    acceptor.open(tcp::v4(), ec);
    if (!ec)
      acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)),
                    ec);
    if (!ec) acceptor.listen(4, ec);
    if (ec) {
      acceptor.close(ec);
      continue;
    }
    port = p;
  }
  if (!acceptor.is_open()) co_return "no free TCP port between 1716 and 1764";
  // identity() returns a copy, so the port goes into this announcement without changing own_.
  Identity announced = identity();
  announced.tcp_port = port;
  udp::socket socket(io_, udp::v4());
  std::string datagram = serialize_packet(announced.to_packet());
  // The acceptor is already listening at this point, so a desktop that reacts at once finds the
  // port open.
  socket.send_to(asio::buffer(datagram),
                 udp::endpoint(address, static_cast<unsigned short>(udp_port)), 0, ec);
  if (ec) co_return "cannot announce: " + ec.message();

  asio::steady_timer timer(io_, wait);
  // The timeout works by closing the acceptor, which makes the pending accept below finish with an
  // error. When cancel() stops the timer first, the handler gets an error and leaves the acceptor
  // alone.
  timer.async_wait([&acceptor](boost::system::error_code e) {
    if (!e) acceptor.close(e);
  });
  tcp::socket peer = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (ec) co_return "the desktop did not connect";
  HandshakeResult result =
      co_await handshake_as_acceptor(std::move(peer), *tls_, handshake_options(identity()));
  if (!result.stream) co_return result.error;
  adopt(std::move(result));
  co_return connected() ? std::string{} : std::string("link refused");
}

// Turns a finished handshake into the current link. An unknown desktop is accepted as unpaired, a
// known one with its stored certificate is paired at once, and a known id with another certificate
// is refused before link_ is set.
void Phone::adopt(HandshakeResult result) {
  const std::string desktop_id = result.peer.device_id;
  paired_ = false;
  if (auto pinned = trust_.find(desktop_id)) {
    X509Ptr cert = cert_from_pem(pinned->cert_pem);
    if (!same_certificate(cert.get(), result.peer_cert.get())) {
      emit("refused certificate-mismatch " + desktop_id);
      return;
    }
    paired_ = true;
  }
  requested_ = false;
  refused_ = false;
  link_ = std::make_shared<LinkConnection>(std::move(result.stream), result.peer,
                                           std::move(result.peer_cert), std::move(result.leftover));
  link_->set_max_line(kMaxPacketLine);
  // The callback is handed to the link itself, so it holds a weak pointer and does not keep the
  // link alive. The comparison silences an old link that closes after another has taken its place.
  std::weak_ptr<LinkConnection> weak = link_;
  link_->start([this](Packet p) { on_packet(std::move(p)); },
               [this, weak](const std::string& reason) {
                 if (weak.lock() == link_) emit("disconnected " + reason);
               });
  emit("connected " + desktop_id + " " + link_->peer().device_name);
  emit("tls " + link_->tls_version());
  if (paired_) {
    emit("paired " + desktop_id);
    // A paired phone reports its battery as soon as it is linked.
    low_told_ = false;
    if (battery_) battery(battery_->first, battery_->second);
  }
}

// Ends the link but leaves the trust store alone, so the next link to the same desktop starts out
// paired.
void Phone::disconnect() {
  if (link_) {
    link_->close();
    link_.reset();
  }
  paired_ = false;
}

// Handles one packet from the desktop. Pair packets are dealt with first, paired or not;
// everything else needs pairing, is recorded, and may reach sharing, the screen extension or a
// feature.
void Phone::on_packet(Packet packet) {
  const std::string& desktop_id = link_->peer().device_id;
  if (packet.type == kPair) {
    auto pair = PacketFields(packet.body).boolean("pair");
    // A pair packet without a usable boolean changes nothing.
    if (!pair) return;
    // The same packet means different things by state: true completes our request, false refuses
    // it, and false with no request open ends a pairing. True without a request matches no branch
    // and is ignored, so the desktop cannot start pairing here.
    if (*pair && requested_) {
      requested_ = false;
      paired_ = true;
      const Identity& d = link_->peer();
      // The stored certificate is what adopt() compares on the next connection.
      trust_.put({d.device_id, d.device_name, d.device_type, d.protocol_version,
                  cert_to_pem(link_->peer_cert())});
      emit("paired " + desktop_id);
      low_told_ = false;
      if (battery_) battery(battery_->first, battery_->second);
    } else if (!*pair && requested_) {
      requested_ = false;
      refused_ = true;
      emit("pair-refused " + desktop_id);
    } else if (!*pair && paired_) {
      paired_ = false;
      trust_.remove(desktop_id);
      emit("unpaired " + desktop_id);
    } else if (!*pair) {
      refused_ = true;
      emit("not-paired " + desktop_id);
    }
    return;
  }
  if (!paired_) {
    // Any other packet from an unpaired desktop is dropped and answered with pair=false, which
    // tells it that we hold no pairing.
    link_->send(Packet::make(kPair, {{"pair", false}}));
    return;
  }
  packets_seen_.push_back(packet.type);
  if (packet.type == "kdeconnect.findmyphone.request") {
    ++rings_;
    emit("ring");
    return;
  }
  if (packet.type == "kdeconnect.ping") {
    // The stock app shows it as a notification, with the message if there is one.
    auto m = packet.body.find("message");
    std::string message = m != packet.body.end() && m->is_string() ? m->get<std::string>() : "";
    // Events are single lines, so line breaks in the message become spaces: "a\nb" prints as "ping
    // a b".
    for (char& c : message)
      if (c == '\n' || c == '\r') c = ' ';
    emit(message.empty() ? "ping" : "ping " + message);
  }
  if (packet.type == "kdeconnect.share.request") share_.on_share(link_, packet);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  if (packet.type.rfind("kdeconnect.halcyra.", 0) == 0) screen_.on_packet(*link_, packet);
  // Until a battery level has been set, the request gets no reply.
  if (packet.type == "kdeconnect.battery.request" && battery_) {
    battery(battery_->first, battery_->second);
  }
  // Without indentation the dump stays on one line, and the replace handler substitutes invalid
  // UTF-8 where the default would throw.
  emit("packet " + packet.type + " " +
       packet.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  for (const auto& f : features_)
    if (f->on_packet(packet.type, packet.body)) break;
}

// An empty result means the request went out, not that it was accepted. The answer arrives in
// on_packet(), which sets paired_ or refused_ and prints the event.
std::string Phone::pair(const PairArgs& args) {
  if (auto e = require_link(); !e.empty()) return e;
  nlohmann::json body = {{"pair", true}};
  std::optional<std::int64_t> ts;
  // Protocol 7 knows no timestamp, in the request or in the key.
  bool v8 = own_.protocol_version >= 8 && link_->peer().protocol_version >= 8;
  if (args.with_timestamp && own_.protocol_version >= 8) {
    // The offset shifts the claimed time: -3600 sends a timestamp one hour old.
    ts = now_seconds() + args.timestamp_offset;
    body["timestamp"] = *ts;
  }
  if (args.token) body["pairing_token"] = *args.token;
  requested_ = true;
  refused_ = false;
  link_->send(Packet::make(kPair, body));
  // The key includes the timestamp only if both sides speak protocol 8 or later. With ours at 8
  // and the desktop at 7, it is computed without one.
  emit("verification-key " +
       verification_key(credentials_.cert.get(), link_->peer_cert(), v8 ? ts : std::nullopt));
  return {};
}

// Withdraws the pairing on both sides but keeps the link open; later packets from the desktop are
// then answered with pair=false.
std::string Phone::unpair() {
  if (auto e = require_link(); !e.empty()) return e;
  link_->send(Packet::make(kPair, {{"pair", false}}));
  trust_.remove(link_->peer().device_id);
  paired_ = false;
  requested_ = false;
  return {};
}

std::string Phone::battery(int charge, bool charging) {
  // Stored before the link check, so a level set while disconnected is still reported once a
  // paired link exists.
  battery_ = {charge, charging};
  if (auto e = require_link(); !e.empty()) return e;
  if (auto e = unlisted("kdeconnect.battery"); !e.empty()) return e;
  // As the stock app: the low-battery event (1) fires once, when the phone's warning comes on
  // (at 15%, not while charging); every other report says 0, low or not.
  bool low = charge >= 0 && charge <= 15 && !charging;
  // Off the charger, 20, 15, 14 gives events 0, 1, 0. Plugging in at 14 clears low_told_, so
  // unplugging there sends 1 again. The flag changes only when a report is really sent.
  int event = low && !low_told_ ? 1 : 0;
  low_told_ = low;
  link_->send(Packet::make(
      "kdeconnect.battery",
      {{"currentCharge", charge}, {"isCharging", charging}, {"thresholdEvent", event}}));
  return {};
}

// An empty body text counts as {}. The parser is told not to throw, so bad JSON comes back as a
// discarded value. `any` lifts the capability check alone; the type must still be well formed.
std::string Phone::send(const std::string& type, const std::string& body_json, bool any) {
  if (auto e = require_link(); !e.empty()) return e;
  auto body = nlohmann::json::parse(body_json.empty() ? "{}" : body_json, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return "body is not a JSON object";
  if (!is_valid_packet_type(type)) return "not a packet type: " + type;
  if (!any)
    if (auto e = unlisted(type); !e.empty()) return e;
  link_->send(Packet::make(type, body));
  return {};
}

std::string Phone::send_fixture(const std::string& name) {
  // The permitted characters include neither dot nor slash, so a name such as "../x" is refused
  // and cannot leave the fixture directory.
  if (name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
    return "not a fixture name: " + name;
  std::ifstream in(std::filesystem::path(HALCYRA_PHONE_FIXTURES) / (name + ".json"));
  if (!in) return "no fixture named " + name;
  auto packet = nlohmann::json::parse(in, nullptr, false);
  if (packet.is_discarded() || !packet.is_object() || !packet.contains("type") ||
      !packet["type"].is_string() || !packet.contains("body") || !packet["body"].is_object())
    return "fixture " + name + " is not a packet with a type and a body";
  return send(packet["type"].get<std::string>(), packet["body"].dump());
}

// Opens a port, sends the packet that names it, then serves the bytes there. False means nothing
// was offered and `done` will not be called; true means only that the offer stands, and `done`
// later tells whether the transfer completed.
bool Phone::send_with_payload(const std::string& type, const nlohmann::json& body,
                              std::string payload, std::function<void(bool)> done) {
  if (!connected()) return false;
  if (auto e = unlisted(type); !e.empty()) {
    emit("error " + e);
    return false;
  }
  PayloadOfferOptions options;
  options.connect_window = std::chrono::seconds(10);  // as Android waits
  std::string error;
  auto offer = PayloadOffer::listen(io_, tls_, link_->peer_cert(), options, error);
  if (!offer) {
    emit("error " + error);
    return false;
  }
  Packet packet = Packet::make(type, body);
  // The size has to be read here, before the payload is moved away below.
  packet.payload_size = static_cast<std::int64_t>(payload.size());
  packet.payload_transfer_info = {{"port", offer->port()}};
  link_->send(packet);
  // The bytes and the read position are shared with the reader callback, which goes on using them
  // after this function has returned.
  auto bytes = std::make_shared<std::string>(std::move(payload));
  auto sent = std::make_shared<std::size_t>(0);
  offer->start(
      [bytes, sent](char* buffer, std::size_t want) -> std::optional<std::size_t> {
        // Hands out what is left, up to `want`: 10 bytes read 4 at a time give 4, 4, 2 and then 0.
        std::size_t n = std::min(want, bytes->size() - *sent);
        std::copy_n(bytes->data() + *sent, n, buffer);
        *sent += n;
        return n;
      },
      bytes->size(), nullptr,
      [done = std::move(done)](const PayloadResult& r) {
        if (done) done(r.status == PayloadResult::Status::done);
      });
  return true;
}

// Returns empty without a link too, so callers check the connection first.
std::string Phone::unlisted(const std::string& type) const {
  // The Android app sends a feature's packets only to a desktop that lists their type as
  // incoming; the pairing and identity packets belong to the protocol itself.
  if (type == kPair || type == kIdentityType || !link_ || link_->peer().accepts(type)) return {};
  return type + " is not among the desktop's incoming capabilities";
}

// The pointer is borrowed from link_ and may dangle after disconnect() or a new connect(), so
// fetch it anew for each command.
LinkConnection* Phone::paired_link(std::string& error) {
  if (!connected()) {
    error = "not connected";
    return nullptr;
  }
  if (!paired_) {
    error = "not paired";
    return nullptr;
  }
  return link_.get();
}

std::string Phone::send_raw(const std::string& line) {
  if (auto e = require_link(); !e.empty()) return e;
  // Bypasses the codec on purpose: for feeding the desktop malformed lines.
  link_->send_raw(line + "\n");
  return {};
}

}  // namespace halcyra::phone
