#include "core/domain.h"

#include "common/log.h"
#include "common/packet_fields.h"

namespace halcyra::core {

namespace {

store::TrustStore& migrated(store::TrustStore& trust, const Config& config) {
  trust.migrate_file(config.config_dir / "paired_versions.json");
  return trust;
}

PairingTimes pairing_times(const Config& config) {
  PairingTimes t;
  t.decision = config.link.pair_timeout;
  t.ask = config.link.unpaired_timeout;
  t.clock_tolerance = config.link.clock_tolerance;
  return t;
}

}  // namespace

Domain::Domain(const Config& cfg, boost::asio::io_context& context, EventSink& sink)
    : config(cfg),
      io(context),
      events(sink),
      db(cfg.data_dir / "halcyra.db"),
      trust(db),
      codes(cfg.pairing_code_lifetime),
      devices(io.get_executor(), migrated(trust, cfg), events, codes, packets, pairing_times(cfg)) {
}

void install_device_packets(Domain& domain) {
  auto& devices = domain.devices;
  domain.packets.on("kdeconnect.battery", [&devices](const IncomingPacket& p) {
    auto charge = PacketFields(p.body).integer("currentCharge");
    if (charge && *charge >= 0 && *charge <= 100) {
      devices.set_battery(p.device_id, static_cast<int>(*charge));
    } else if (charge && *charge == -1) {
      devices.set_battery(p.device_id, std::nullopt);  // the phone has no battery figure
    }
  });

  domain.packets.on("kdeconnect.share.request", [&domain](const IncomingPacket& p) {
    auto url = PacketFields(p.body).string("url");
    if (!url || url->empty()) return;
    // Only the latest web link is held; the scheme is all a log line may say of the rest.
    const std::size_t size = url->size();
    auto scheme = Handoff::scheme_of(*url);
    if (scheme.empty()) scheme = "none";
    if (!domain.handoff.offer(p.device_id, std::move(*url))) {
      if (size > Handoff::kMaxUrl)
        log::warning("handoff", "refused a link from ", p.device_id, " of ", size,
                     " bytes, longer than ", Handoff::kMaxUrl, " (scheme: ", scheme, ")");
      else
        log::warning("handoff", "refused a link from ", p.device_id,
                     " that is not http(s) with a host (scheme: ", scheme, ")");
    }
  });
}

}  // namespace halcyra::core
