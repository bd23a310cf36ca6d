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

// thresholdEvent is an event: 1 when the phone's low-battery warning comes on, 0 in every
// other report, low or not. So the warning holds until the phone charges or its level rises;
// a phone that never says thresholdEvent leaves it unknown.
std::optional<bool> still_low(const std::optional<Device>& before, const BatteryState& now,
                              std::optional<std::int64_t> threshold_event) {
  if (threshold_event == 1) return true;
  if (before && before->battery.low == true && before->battery.level && now.charging != true &&
      *now.level <= *before->battery.level)
    return true;
  if (threshold_event == 0 || (before && before->battery.low.has_value())) return false;
  return std::nullopt;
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
    PacketFields fields(p.body);
    auto charge = fields.integer("currentCharge");
    if (!charge || *charge < -1 || *charge > 100) return;
    BatteryState state;
    // -1: the phone has no battery figure, so nothing else of it means anything either.
    if (*charge != -1) {
      state.level = static_cast<int>(*charge);
      state.charging = fields.boolean("isCharging");
      state.low = still_low(devices.find(p.device_id), state, fields.integer("thresholdEvent"));
    }
    devices.set_battery(p.device_id, state);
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
