/*
 * Simulates phones inside the process and exposes routes to drive them. The routes share one map
 * from id to phone: creating a phone fills it, and the other routes look the phone up there and
 * answer 404 for an unknown id. Attaching and detaching go through the device registry, pairing
 * through the pairing manager and incoming packets through the dispatcher, so the code behind them
 * runs as it would for a LAN link. What the backend sends is kept in a list that can be read and
 * cleared.
 */
#include "core/loopback_link.h"

#include <map>
#include <memory>

namespace halcyra::core {

namespace {

constexpr std::size_t kMaxSent = 1000;

// The id becomes a path segment of the other routes, so only characters that need no escaping
// there are allowed.
bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A missing or null field gives an empty set and duplicates collapse; anything else that is not a
// list of strings is a bad request.
std::set<std::string> type_set(const nlohmann::json& body, const char* name) {
  std::set<std::string> out;
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) throw http::bad_request(std::string("Field '") + name + "' must be a list");
  for (const auto& v : *it) {
    if (!v.is_string())
      throw http::bad_request(std::string("Field '") + name + "' must list packet types");
    out.insert(v.get<std::string>());
  }
  return out;
}

}  // namespace

LoopbackLink::LoopbackLink(std::string id, bool claims_all, std::set<std::string> accepts,
                           std::set<std::string> sends)
    : id_(std::move(id)),
      claims_all_(claims_all),
      accepts_(std::move(accepts)),
      sends_(std::move(sends)) {}

bool LoopbackLink::send(const std::string& packet_type, const nlohmann::json& body) {
  if (!connected) return false;
  record(packet_type, body);
  return true;
}

// Does not look at connected, unlike send, so a pairing decision is noted whatever the state. At
// 1000 entries the oldest is dropped first, which keeps the list from growing past that.
void LoopbackLink::record(const std::string& type, nlohmann::json body) {
  if (sent_.size() >= kMaxSent) sent_.erase(sent_.begin());
  sent_.push_back({{"type", type}, {"body", std::move(body)}});
}

bool LoopbackLink::phone_accepts(const std::string& packet_type) const {
  return claims_all_ || accepts_.count(packet_type) > 0;
}

bool LoopbackLink::phone_sends(const std::string& packet_type) const {
  return claims_all_ || sends_.count(packet_type) > 0;
}

nlohmann::json LoopbackLink::sent() const {
  // Starts as an array so that an empty list reads as [] and not null.
  auto out = nlohmann::json::array();
  for (const auto& p : sent_) out.push_back(p);
  return out;
}

void install_loopback_routes(App& app) {
  // Held by shared pointer because the route handlers outlive this function and must all see the
  // same map.
  auto phones = std::make_shared<std::map<std::string, std::shared_ptr<LoopbackLink>>>();
  auto& r = app.router;

  auto find = [phones](const std::string& id) {
    auto it = phones->find(id);
    if (it == phones->end()) throw http::not_found("Unknown loopback phone " + id);
    return it->second;
  };

  r.post("/test/loopback/phones", [&app, phones](http::RequestContext& ctx) {
    auto id = ctx.require_string("id");
    auto name = ctx.require_string("device_name");
    if (!valid_id(id)) throw http::bad_request("Field 'id' must be 1-64 letters, digits, _ or -");
    const auto& body = ctx.json();
    // Naming either field turns this off: with only "accepts" given, the phone sends no type at
    // all. A null field counts as given.
    bool claims_all = !body.contains("accepts") && !body.contains("sends");
    auto link = std::make_shared<LoopbackLink>(id, claims_all, type_set(body, "accepts"),
                                               type_set(body, "sends"));
    // The fields have been validated by now, so a bad request leaves an existing phone untouched.
    // The old link goes offline before it is detached and refuses sends from then on.
    if (auto old = phones->find(id); old != phones->end()) {
      old->second->connected = false;
      app.devices.detach(id, old->second.get());
    }
    (*phones)[id] = link;
    app.devices.attach(link);
    // The name is applied here only to a device that is already paired; the pair route takes a
    // name of its own.
    if (app.devices.is_paired(id)) app.devices.rename(id, name);
    return nlohmann::json{{"id", id}, {"connected", true}};
  });

  r.post("/test/loopback/phones/{id}/connect", [&app, find](http::RequestContext& ctx) {
    auto link = find(ctx.param("id"));
    // Set before attaching, so that a packet sent on the link during attach is not refused.
    link->connected = true;
    app.devices.attach(link);
    return nlohmann::json{{"connected", true}};
  });

  r.post("/test/loopback/phones/{id}/disconnect", [&app, find](http::RequestContext& ctx) {
    auto link = find(ctx.param("id"));
    link->connected = false;
    app.devices.detach(link->device_id(), link.get());
    // A pending confirmation goes away with the connection, and its on_decision is not called.
    app.pairing.cancel_device(link->device_id());
    return nlohmann::json{{"connected", false}};
  });

  r.post("/test/loopback/phones/{id}/pair", [&app, find](http::RequestContext& ctx) {
    auto link = find(ctx.param("id"));
    if (!link->connected) throw http::conflict("Loopback phone is offline");
    auto name = ctx.optional_string("device_name").value_or(link->device_id());
    PairRequest req;
    req.device_id = link->device_id();
    req.device_name = name;
    req.pairing_token = ctx.optional_string("pairing_token");
    // A weak pointer keeps a waiting request from holding the phone alive; if the phone is gone by
    // then, the decision is dropped.
    std::weak_ptr<LoopbackLink> weak = link;
    req.on_decision = [weak](bool accepted) {
      if (auto l = weak.lock()) l->record("kdeconnect.pair", {{"pair", accepted}});
    };
    auto id = app.pairing.request(std::move(req));
    return nlohmann::json{{"requested", id.has_value()}};
  });

  r.post("/test/loopback/phones/{id}/packet", [&app, find](http::RequestContext& ctx) {
    auto link = find(ctx.param("id"));
    auto type = ctx.require_string("type");
    const auto& body = ctx.json();
    // A missing "body" becomes {}, but an explicit null is kept and rejected by the next check.
    nlohmann::json packet_body = body.value("body", nlohmann::json::object());
    if (!packet_body.is_object()) throw http::bad_request("Field 'body' must be an object");
    if (!link->connected) throw http::conflict("Loopback phone is offline");
    // Like a real link: packets of unpaired devices never reach the features.
    if (!app.devices.is_paired(link->device_id()))
      throw http::conflict("Loopback phone is not paired");
    bool handled = app.packets.dispatch(link->device_id(), type, packet_body);
    return nlohmann::json{{"handled", handled}};
  });

  r.get("/test/loopback/phones/{id}/sent",
        [find](http::RequestContext& ctx) { return find(ctx.param("id"))->sent(); });
  r.del("/test/loopback/phones/{id}/sent", [find](http::RequestContext& ctx) {
    find(ctx.param("id"))->clear_sent();
    return http::Reply::no_content();
  });
}

}  // namespace halcyra::core
