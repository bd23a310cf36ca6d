/*
 * Wires the model to the phones: a request packet starts or prolongs the ringing and moves the
 * timer, while a disconnect or unpairing ends it. The callbacks hold the model weakly, so the
 * returned pointer alone decides how long it lives; once it is gone they do nothing.
 */
#include "find_my_pc_phone_side.h"

#include <boost/asio/steady_timer.hpp>

namespace halcyra::features {

std::shared_ptr<FindMyPc> install_find_my_pc(core::Domain& domain, FindMyPc::Sound sound) {
  auto model = std::make_shared<FindMyPc>(std::move(sound), domain.events);
  std::weak_ptr<FindMyPc> weak = model;
  // One timer for the one ringing: a new request moves it, so requests in a loop cost nothing
  // but the move.
  auto timer = std::make_shared<boost::asio::steady_timer>(domain.io);
  domain.packets.on(
      FindMyPc::kRequestPacket, [&domain, weak, timer](const core::IncomingPacket& p) {
        auto m = weak.lock();
        if (!m) return;
        auto device = domain.devices.find(p.device_id);
        auto generation =
            m->on_request(p.device_id, device ? device->device_name : std::string(), Clock::now());
        // Moving the expiry cancels the pending wait, whose handler then gets an error and
        // returns. A handler already queued as expired still runs, but with an old generation that
        // expire() ignores.
        timer->expires_after(kFindMyPcRingLength);
        timer->async_wait([weak, generation](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto m = weak.lock()) m->expire(generation);
        });
      });
  domain.devices.on_disconnected([weak](const std::string& id) {
    if (auto m = weak.lock()) m->forget(id, "disconnected");
  });
  domain.devices.on_unpaired([weak](const std::string& id) {
    if (auto m = weak.lock()) m->forget(id, "unpaired");
  });
  return model;
}

}  // namespace halcyra::features
