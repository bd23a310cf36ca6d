// The backend's domain, built once by the service and shared by its parts: the store, the
// devices with their pairing, the pairing codes, the routing of phone packets to features, and
// the URL hand-off. Nothing here knows how the page reaches it; events leave through the
// EventSink the service hands in.
//
// All members are used on the io_context's thread.
#pragma once

#include <utility>
#include <boost/asio/io_context.hpp>

#include "config.h"
#include "core/device_registry.h"
#include "core/events.h"
#include "core/handoff.h"
#include "core/packet_router.h"
#include "core/pairing_codes.h"
#include "store/database.h"
#include "store/trust_store.h"

namespace halcyra::core {

struct Domain {
  // Opens the store (bringing over a trust file of earlier versions) and loads the devices.
  // Throws store::DatabaseError when the store cannot be used.
  Domain(const Config& config, boost::asio::io_context& io, EventSink& events);

  const Config& config;
  boost::asio::io_context& io;
  EventSink& events;
  store::Database db;
  store::TrustStore trust;
  PacketRouter packets;
  PairingCodes codes;
  DeviceRegistry devices;
  Handoff handoff;
};

// Packets every paired phone may send that belong to no feature: its battery figure and the
// links it hands over.
void install_device_packets(Domain& domain);

}  // namespace halcyra::core
