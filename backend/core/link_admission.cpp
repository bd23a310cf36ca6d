/*
 * Decides from the device registry whether a link may stay and, earlier, whether one is worth
 * opening. Paired devices are judged by certificate and protocol version, others by the cap on
 * unpaired links.
 */
#include "core/link_admission.h"

#include "link/certificate.h"

namespace halcyra::core {

LinkAdmission::LinkAdmission(const DeviceRegistry& devices, std::size_t max_unpaired_links)
    : devices_(devices), max_unpaired_(max_unpaired_links) {}

std::optional<std::string> LinkAdmission::refusal(const std::string& device_id, X509* certificate,
                                                  int protocol_version) const {
  auto device = devices_.device(device_id);
  if (device && device->paired()) {
    const auto& trust = device->trust();
    link::X509Ptr pinned = link::cert_from_pem(trust.certificate);
    if (!link::same_certificate(pinned.get(), certificate)) {
      return "certificate differs from the pinned one";
    }
    // Paired with version 8, a link speaking 7 is refused, while 8 or 9 passes.
    if (trust.protocol_version > protocol_version) {
      return "protocol version " + std::to_string(protocol_version) + " is older than the " +
             std::to_string(trust.protocol_version) + " it paired with";
    }
    return std::nullopt;
  }
  // A device replacing its own unpaired link takes no new place.
  bool has_place = device && device->link();
  // With a cap of 3 and 3 strangers linked, a fourth is refused, but one of the three may
  // reconnect.
  if (!has_place && devices_.unpaired_links() >= max_unpaired_) return "too many unpaired links";
  return std::nullopt;
}

bool LinkAdmission::worth_reaching(const std::string& device_id) const {
  if (devices_.link(device_id) || devices_.is_blocked(device_id)) return false;
  // No certificate is at hand yet, so being paired is enough here; refusal compares it later.
  return devices_.is_paired(device_id) || devices_.unpaired_links() < max_unpaired_;
}

}  // namespace halcyra::core
