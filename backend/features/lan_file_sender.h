// Files to a phone over the LAN link: the share packet names the file and announces a payload
// on a port of our own; the phone fetches it from there (link/payload_offer.h). Progress is the
// bytes really written to the phone's connection; cancelling closes that connection.
// io_context thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/lan_phone_link.h"
#include "phone_port.h"

namespace halcyra::features {

class LanFileSender {
 public:
  // False when the transfer could not start; `offer.on_done` has then been told why.
  bool send(core::LanPhoneLink& link, FileOffer offer);
  // False when no such transfer is running here.
  bool cancel(const std::string& transfer_id);

 private:
  using Running = std::map<std::string, std::shared_ptr<link::PayloadOffer>>;
  // Shared with the transfers' callbacks, which may outlive this object at shutdown.
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace halcyra::features
