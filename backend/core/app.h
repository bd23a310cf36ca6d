// Everything the backend's parts share, built once by main and handed to each
// part's install function. All members are used on `io` (one thread).
//
// Parts that build as their own libraries define these and main calls them
// when they are built in (see backend/CMakeLists.txt):
//   void halcyra::install_features(App&);   // backend/features
//   void halcyra::install_link(App&);       // backend/link
// They register HTTP routes on `router`, packet handlers on `packets`, QR
// payload members on `pairing`, and may add test-only routes under
// /test/loopback/ when `config.loopback` is set.
#pragma once

#include <utility>
#include <boost/asio/io_context.hpp>

#include "config.h"
#include "core/device_registry.h"
#include "core/handoff.h"
#include "core/packet_dispatcher.h"
#include "core/pairing.h"
#include "http/event_hub.h"
#include "http/router.h"
#include "store/database.h"

namespace halcyra {

struct App {
  explicit App(Config cfg);

  Config config;
  boost::asio::io_context io{1};
  store::Database db;
  http::Router router;
  std::shared_ptr<http::EventHub> events = std::make_shared<http::EventHub>();
  core::PacketDispatcher packets;
  core::DeviceRegistry devices{db};
  core::PairingManager pairing{devices, *events};
  core::Handoff handoff;
};

void install_features(App& app);
void install_link(App& app);

}  // namespace halcyra
