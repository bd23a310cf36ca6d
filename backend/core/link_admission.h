// Who may hold a phone link: decided once the handshake proved who connects, never before.
//
//  - A paired device is admitted when it shows the certificate pinned at pairing and at least
//    the protocol version it paired with, however many strangers are linked: a paired phone is
//    never locked out by them.
//  - Anyone else is admitted while fewer than the cap of unpaired devices are linked. Once in,
//    it has a limited time to ask to pair (its RemoteDevice closes the link otherwise).
//
// io_context thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <openssl/x509.h>

#include "core/device_registry.h"

namespace halcyra::core {

class LinkAdmission {
 public:
  LinkAdmission(const DeviceRegistry& devices, std::size_t max_unpaired_links);

  // Empty when the link may stay, else why it may not.
  std::optional<std::string> refusal(const std::string& device_id, X509* certificate,
                                     int protocol_version) const;
  // Whether a device that announced itself is worth a connection: not linked already, not
  // blocked, and admissible.
  bool worth_reaching(const std::string& device_id) const;

 private:
  const DeviceRegistry& devices_;
  std::size_t max_unpaired_;
};

}  // namespace halcyra::core
