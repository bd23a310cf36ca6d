/*
 * Connects the HTTP routes and phone packets to the device registry, the pairing manager and the
 * hand-off. Requests from the page come in through the router, call one of these parts and answer
 * in JSON, with http::not_found thrown for unknown ids or tokens. Packets from a phone go the
 * other way and update the battery or offer a link. The handlers keep references into App, so App
 * must outlive them.
 */
#include "core/core_routes.h"

#include <algorithm>
#include <iostream>

namespace halcyra::core {

namespace {

constexpr const char* kFindMyPhone = "kdeconnect.findmyphone.request";

// Starts from an explicit array so that no devices gives [] and not null.
nlohmann::json device_list(const DeviceRegistry& devices) {
  auto list = nlohmann::json::array();
  for (const auto& d : devices.list()) list.push_back(to_json(d));
  return list;
}

}  // namespace

void install_core_routes(App& app) {
  auto& r = app.router;
  auto& devices = app.devices;
  auto& pairing = app.pairing;

  // This is the same hub that App gives to its PairingManager.
  r.add_websocket("/ui/events", app.events);

  r.get("/pairing/qr-payload", [&](http::RequestContext&) { return pairing.make_qr_payload(); });

  r.get("/pairing/status/{pairing_token}", [&](http::RequestContext& ctx) -> http::Reply {
    auto st = pairing.status(ctx.param("pairing_token"));
    if (!st) throw http::not_found("Unknown or expired pairing token");
    // A missing device name is sent as null, so the page finds the key in every reply.
    return nlohmann::json{
        {"paired", st->paired},
        {"device_name", st->device_name ? nlohmann::json(*st->device_name) : nlohmann::json()}};
  });

  r.get("/pairing/devices", [&](http::RequestContext&) { return device_list(devices); });

  r.del("/pairing/devices/{id}", [&](http::RequestContext& ctx) {
    const auto& id = ctx.param("id");
    // The pairing manager is told first, even for an id that the registry then reports as unknown.
    pairing.cancel_device(id);
    if (!devices.remove(id)) throw http::not_found("Unknown device " + id);
    return http::Reply::no_content();
  });

  r.post("/pairing/approve", [&](http::RequestContext& ctx) {
    auto id = ctx.require_string("confirmation_id");
    pairing.approve(id);
    return nlohmann::json{{"status", "approved"}};
  });

  r.post("/pairing/deny", [&](http::RequestContext& ctx) {
    auto id = ctx.require_string("confirmation_id");
    pairing.deny(id);
    return nlohmann::json{{"status", "denied"}};
  });

  // Ringing again is the protocol's way to cancel it.
  r.post("/devices/{id}/ring", [&](http::RequestContext& ctx) {
    auto link = devices.require_link(ctx.param("id"), kFindMyPhone);
    link->send(kFindMyPhone, nlohmann::json::object());
    return nlohmann::json{{"status", "ringing"}};
  });
  r.post("/devices/{id}/stop-ring", [&](http::RequestContext& ctx) {
    auto link = devices.require_link(ctx.param("id"), kFindMyPhone);
    link->send(kFindMyPhone, nlohmann::json::object());
    return nlohmann::json{{"status", "stopped"}};
  });

  r.get("/handoff/pending", [&](http::RequestContext&) { return app.handoff.pending(); });

  // The link is looked up when the listener runs, not now; a device that is offline is simply not
  // told.
  devices.on_unpaired([&devices](const std::string& id) {
    if (auto link = devices.link(id)) link->send("kdeconnect.pair", {{"pair", false}});
  });

  // A report without a numeric currentCharge is ignored, so it does not touch the stored level.
  app.packets.on("kdeconnect.battery", [&devices](const std::string& id, const nlohmann::json& b) {
    auto it = b.find("currentCharge");
    if (it == b.end() || !it->is_number()) return;
    double charge = it->get<double>();
    if (charge < 0) {
      devices.set_battery(id, std::nullopt);  // the phone has no battery figure
      return;
    }
    // Clamped first, then cut to a whole number: 150 becomes 100 and 73.9 becomes 73.
    devices.set_battery(id, static_cast<int>(std::clamp(charge, 0.0, 100.0)));
  });

  app.packets.on(
      "kdeconnect.share.request", [&app](const std::string& id, const nlohmann::json& b) {
        auto it = b.find("url");
        if (it == b.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
        // Only the latest web link is held; the scheme is all a log line may say of the rest.
        const auto& url = it->get_ref<const std::string&>();
        // At most the first 8192 characters are offered, so a link of 9000 is cut to that length
        // before offer judges it.
        if (!app.handoff.offer(id, url.substr(0, 8192))) {
          auto scheme = Handoff::scheme_of(url);
          std::cerr << "handoff: dropped a link from " << id << " that is not http(s) with a host"
                    << " (scheme: " << (scheme.empty() ? "none" : scheme) << ")" << std::endl;
        }
      });
}

}  // namespace halcyra::core
