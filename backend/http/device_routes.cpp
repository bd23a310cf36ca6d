#include "http/domain_errors.h"
#include "http/routes.h"

namespace halcyra::http {

namespace {

constexpr const char* kFindMyPhone = "kdeconnect.findmyphone.request";

}  // namespace

void install_device_routes(Router& r, core::Domain& domain, std::shared_ptr<EventHub> events) {
  auto& devices = domain.devices;
  auto& codes = domain.codes;

  // A page that connects while phones wait for a decision is asked about them at once.
  events->set_greeting([&devices] {
    std::vector<std::pair<std::string, nlohmann::json>> greeting;
    for (auto& request : devices.pending_requests())
      greeting.emplace_back("pairing_request", std::move(request));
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

  // Ringing again is the protocol's way to cancel it.
  r.post("/devices/{id}/ring", [&](RequestContext& ctx) {
    take(devices.require_link(ctx.param("id"), kFindMyPhone))
        ->send(kFindMyPhone, nlohmann::json::object());
    return nlohmann::json{{"status", "ringing"}};
  });
  r.post("/devices/{id}/stop-ring", [&](RequestContext& ctx) {
    take(devices.require_link(ctx.param("id"), kFindMyPhone))
        ->send(kFindMyPhone, nlohmann::json::object());
    return nlohmann::json{{"status", "stopped"}};
  });

  r.get("/handoff/pending", [&](RequestContext&) { return domain.handoff.pending(); });
}

}  // namespace halcyra::http
