// One live connection to a phone: the sending side of a linked device.
//
// Implemented by the KDE Connect LAN link (core/lan_phone_link.h) and, in test builds, by an
// in-process link. A link is attached to its device (core/remote_device.h) when the phone
// connects and detached when it goes away; features never hold a link beyond one call: they are
// handed it with each packet (core/packet_router.h) or look it up by device id.
//
// Packets use the KDE Connect packet types and bodies (e.g. "kdeconnect.findmyphone.request",
// {}), plus our own extension types.
//
// Thread: called on the service's io_context thread. Implementations that do I/O elsewhere must
// post; send() must not block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halcyra::core {

class PhoneLink {
 public:
  virtual ~PhoneLink() = default;

  virtual const std::string& device_id() const = 0;

  // Queues a packet to the phone. Returns false if the link is already closed.
  virtual bool send(const std::string& packet_type, const nlohmann::json& body) = 0;

  // Whether the phone declared it handles packets of this type (its incoming
  // capabilities), i.e. whether sending it makes sense.
  virtual bool phone_accepts(const std::string& packet_type) const = 0;
  // Whether the phone declared it sends packets of this type.
  virtual bool phone_sends(const std::string& packet_type) const = 0;

  // Ends the link from our side. The owner of the link detaches it itself; no callback follows.
  virtual void close() = 0;

  // The device's pairing changed: a paired phone may send far larger packets than a stranger.
  // Takes effect for the very next packet read.
  virtual void set_paired(bool /*paired*/) {}

  // The protocol version the phone speaks on this link; 0 for links without a wire protocol.
  virtual int protocol_version() const { return 0; }
  // PEM of the certificate the phone proved on this link; empty when the link has none.
  virtual std::string certificate_pem() const { return {}; }
  // The key both sides show while pairing (a v8 request's timestamp goes into it), when the
  // link has certificates to derive it from.
  virtual std::optional<std::string> verification_key(
      std::optional<std::int64_t> /*timestamp*/) const {
    return std::nullopt;
  }
};

}  // namespace halcyra::core
