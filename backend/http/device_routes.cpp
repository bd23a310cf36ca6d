#include "http/domain_errors.h"
#include "http/routes.h"

namespace halcyra::http {

namespace {

const char* ring_name(core::RemoteDevice::Ring ring) {
  switch (ring) {
    case core::RemoteDevice::Ring::ringing:
      return "ringing";
    case core::RemoteDevice::Ring::stop_requested:
      return "stop_requested";
    case core::RemoteDevice::Ring::idle:
      break;
  }
  return "idle";
}

}  // namespace

void install_device_routes(Router& r, core::Domain& domain, std::shared_ptr<EventHub> events) {
  auto& devices = domain.devices;
  auto& codes = domain.codes;

  // A page that connects while phones wait for a decision is asked about them at once.
  events->set_greeting([&devices] {
    std::vector<core::UiEvent> greeting;
    for (auto& request : devices.pending_requests()) greeting.emplace_back(std::move(request));
    return greeting;
  });
  r.add_websocket("/ui/events", std::move(events));

  r.get("/pairing/qr-payload", [&](RequestContext&) { return codes.make_qr_payload(); });

  r.get("/pairing/status/{pairing_token}", [&](RequestContext& ctx) -> Reply {
    auto st = codes.status(ctx.param("pairing_token"));
    if (!st) throw not_found("Unknown or expired pairing token");
    return nlohmann::json{
        {"paired", st->paired},
        {"device_name", st->device_name ? nlohmann::json(*st->device_name) : nlohmann::json()}};
  });

  r.get("/pairing/devices", [&](RequestContext&) {
    auto list = nlohmann::json::array();
    for (const auto& d : devices.list()) list.push_back(core::to_json(d));
    return list;
  });

  r.del("/pairing/devices/{id}", [&](RequestContext& ctx) {
    take(devices.unpair(ctx.param("id")));
    return Reply::no_content();
  });

  r.post("/pairing/approve", [&](RequestContext& ctx) {
    take(devices.approve(ctx.require_string("confirmation_id")));
    return nlohmann::json{{"status", "approved"}};
  });

  r.post("/pairing/deny", [&](RequestContext& ctx) {
    take(devices.deny(ctx.require_string("confirmation_id")));
    return nlohmann::json{{"status", "denied"}};
  });

  // Only what is known: a stop is "stop_requested" until the link ends, since the phone never
  // says whether it stopped (the current Android app ignores the request).
  r.get("/devices/{id}/ring", [&](RequestContext& ctx) -> Reply {
    auto d = devices.device(ctx.param("id"));
    if (!d || !d->paired()) throw not_found("Unknown device " + ctx.param("id"));
    return nlohmann::json{{"ringing", ring_name(d->ring())}};
  });
  r.post("/devices/{id}/ring", [&](RequestContext& ctx) {
    return nlohmann::json{{"status", ring_name(take(devices.ring(ctx.param("id"))))}};
  });
  r.post("/devices/{id}/stop-ring", [&](RequestContext& ctx) {
    auto state = take(devices.stop_ring(ctx.param("id")));
    if (state == core::RemoteDevice::Ring::idle) return nlohmann::json{{"status", "not_ringing"}};
    return nlohmann::json{
        {"status", ring_name(state)},
        {"message",
         "Asked " + devices.device(ctx.param("id"))->name() +
             " to stop ringing. Some phones ring on until it is silenced on the phone."}};
  });

  // A ping shows on the phone as a notification: a way to tell which phone is which.
  r.post("/devices/{id}/ping", [&](RequestContext& ctx) {
    take(devices.ping(ctx.param("id")));
    return nlohmann::json{{"status", "sent"}};
  });

  r.get("/handoff/pending", [&](RequestContext&) { return domain.handoff.pending(); });
}

}  // namespace halcyra::http
