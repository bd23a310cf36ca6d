// The /test/loopback/ routes (see loopback_link.h).
#include <map>
#include <memory>

#include "features/feature_support.h"
#include "features/phone_screen_source.h"
#include "http/http_error.h"
#include "testing/loopback_link.h"

namespace halcyra::testing {

namespace {

using http::RequestContext;

// Accepts 1 to 64 ASCII letters, digits, underscores or hyphens, so "phone-1" passes while "a/b"
// and "a.b" do not. The id later has to fit the single {id} segment of the other routes.
bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads an optional list of packet types. A field that is absent or null gives an empty set and
// repeated types collapse into one, while a value that is not a list, or an entry that is not a
// string, is answered as a bad request.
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

using Phones = std::map<std::string, std::shared_ptr<LoopbackLink>>;

// Registers the routes that create and drive phones. Their handlers share one map of phones and
// keep a reference to the domain's devices, so the domain must outlive the router's use of them.
void install_phone_routes(http::Router& r, core::Domain& domain,
                          const std::shared_ptr<LoopbackFileSink>& files) {
  // Held by shared pointer because the handlers outlive this function. Entries stay after a
  // disconnect, which is what lets the connect route bring the same phone back.
  auto phones = std::make_shared<Phones>();
  auto& devices = domain.devices;

  // Ends the request with "not found" for an unknown id, so the handlers below can use the
  // returned link without a null check.
  auto find = [phones](const std::string& id) {
    auto it = phones->find(id);
    if (it == phones->end()) throw http::not_found("Unknown loopback phone " + id);
    return it->second;
  };

  r.post("/test/loopback/phones", [&devices, phones, files](RequestContext& ctx) {
    auto id = ctx.require_string("id");
    auto name = ctx.require_string("device_name");
    if (!valid_id(id)) throw http::bad_request("Field 'id' must be 1-64 letters, digits, _ or -");
    const auto& body = ctx.json();
    // This looks at whether the fields are present, not at what they hold. With only "accepts"
    // given, claims_all is false and the "sends" set is empty, so phone_sends is false for every
    // type. An explicit null also counts as present.
    bool claims_all = !body.contains("accepts") && !body.contains("sends");
    // Both lists are parsed here, before the old phone is touched, so a malformed request leaves
    // an existing phone with this id as it was.
    auto link = std::make_shared<LoopbackLink>(id, name, claims_all, type_set(body, "accepts"),
                                               type_set(body, "sends"), files);
    // The replaced link is marked unconnected first, so anyone still holding it gets false from
    // send. It is then detached by its own pointer, before the new link takes over the id.
    if (auto old = phones->find(id); old != phones->end()) {
      old->second->connected = false;
      devices.detach(id, old->second.get());
    }
    (*phones)[id] = link;
    auto device = devices.attach(link, name, "phone");
    if (device->paired()) device->rename(name);
    return nlohmann::json{{"id", id}, {"connected", true}};
  });

  r.post("/test/loopback/phones/{id}/connect", [&devices, find](RequestContext& ctx) {
    auto link = find(ctx.param("id"));
    // Set before attach, so that a packet sent to the phone while it is being attached is recorded
    // instead of refused.
    link->connected = true;
    devices.attach(link, link->name(), "phone");
    return nlohmann::json{{"connected", true}};
  });

  r.post("/test/loopback/phones/{id}/disconnect", [&devices, find](RequestContext& ctx) {
    auto link = find(ctx.param("id"));
    // Cleared before detach, so that a send made during the detach already fails. The link stays
    // in the map with its list of sent packets.
    link->connected = false;
    devices.detach(link->device_id(), link.get());
    return nlohmann::json{{"connected", false}};
  });

  r.post("/test/loopback/phones/{id}/pair", [&devices, find](RequestContext& ctx) {
    auto link = find(ctx.param("id"));
    auto device = devices.device(link->device_id());
    // Being connected is not enough: the device must exist and its current link must be this very
    // object, since another link may hold the same device id. The packet route makes the same
    // check.
    if (!link->connected || !device || device->link() != link)
      throw http::conflict("Loopback phone is offline");
    if (auto name = ctx.optional_string("device_name")) device->rename(*name);
    bool requested = device->ask(ctx.optional_string("pairing_token"), std::nullopt);
    return nlohmann::json{{"requested", requested}};
  });

  r.post("/test/loopback/phones/{id}/packet", [&domain, find](RequestContext& ctx) {
    auto link = find(ctx.param("id"));
    auto type = ctx.require_string("type");
    const auto& body = ctx.json();
    // A missing "body" becomes an empty object, so a packet can be posted with its type alone. An
    // explicit null is kept as null and refused by the next check.
    nlohmann::json packet_body = body.value("body", nlohmann::json::object());
    if (!packet_body.is_object()) throw http::bad_request("Field 'body' must be an object");
    auto device = domain.devices.device(link->device_id());
    if (!link->connected || !device || device->link() != link)
      throw http::conflict("Loopback phone is offline");
    // Like a real link: packets of unpaired devices never reach the features.
    if (!device->paired()) throw http::conflict("Loopback phone is not paired");
    device->on_packet(*link, type, packet_body);
    // The answer comes from asking the packet registry about the type, not from a result of
    // on_packet.
    return nlohmann::json{{"handled", domain.packets.handles(type)}};
  });

  r.get("/test/loopback/phones/{id}/sent",
        [find](RequestContext& ctx) { return find(ctx.param("id"))->sent(); });
  // Empties the record, so a test can look at only what is sent from here on.
  r.del("/test/loopback/phones/{id}/sent", [find](RequestContext& ctx) {
    find(ctx.param("id"))->clear_sent();
    return http::Reply::no_content();
  });
}

// Registers the routes that stand in for moving bytes. The sink must be the one the phones were
// built with, because finding a transfer id there decides whether a call goes to the offer's own
// callbacks or to the file model.
void install_feature_test_routes(http::Router& r, const std::shared_ptr<features::FeatureSet>& f,
                                 const std::shared_ptr<LoopbackFileSink>& sink) {
  r.get("/test/loopback/files", [sink](RequestContext&) { return http::Reply(sink->list()); });
  // Transfers no loopback phone was offered are incoming ones: the model takes them directly.
  r.post("/test/loopback/files/{transfer_id}/progress", [sink, f](RequestContext& c) {
    std::int64_t bytes = c.require_int("bytes");
    // Checked before the cast to unsigned, where -1 would turn into 18446744073709551615.
    if (bytes < 0) throw http::bad_request("Field 'bytes' must not be negative.");
    if (auto* o = sink->find(c.param("transfer_id")))
      o->on_progress(static_cast<std::uint64_t>(bytes));
    else
      f->files->progress(c.param("transfer_id"), static_cast<std::uint64_t>(bytes));
    return http::Reply(nlohmann::json{{"ok", true}});
  });
  // Ends a transfer with the same choice of target as the progress route. "delivered" is required,
  // while a missing "error" is passed on as empty text.
  r.post("/test/loopback/files/{transfer_id}/finish", [sink, f](RequestContext& c) {
    bool delivered = c.require_bool("delivered");
    std::string error = c.optional_string("error").value_or("");
    if (auto* o = sink->find(c.param("transfer_id")))
      o->on_done(delivered, error);
    else
      f->files->finish(c.param("transfer_id"), delivered, error);
    return http::Reply(nlohmann::json{{"ok", true}});
  });
  r.post("/test/loopback/phones/{id}/incoming-file", [f](RequestContext& c) {
    std::string id = c.param("id");
    // The phone is looked up before anything begins, so no transfer is created for an unknown
    // device. The returned transfer_id is what the progress and finish routes take for the bytes
    // that follow.
    if (!f->port.phone(id)) throw http::not_found("Unknown device: " + id);
    std::int64_t total = c.require_int("total_bytes");
    if (total < 0) throw http::bad_request("Field 'total_bytes' must not be negative.");
    std::string tid = f->files->begin_incoming(id, c.require_string("file_name"),
                                               static_cast<std::uint64_t>(total));
    return http::Reply(nlohmann::json{{"transfer_id", tid}});
  });
  // The in-process phone's screen stream: bytes as the phone would send them on its payload
  // connection, for tests of the relay behind the real sockets.
  auto screen_session = std::make_shared<std::uint64_t>(0);
  // Feeds decoded bytes into the screen stream and starts a session when needed. The session
  // number is kept between requests: 0 means none was begun here yet, and a number that differs
  // from the current one means another session has replaced it. In both cases a new session
  // begins, otherwise the bytes continue the running one.
  r.post("/test/loopback/phones/{id}/screen-stream", [f, screen_session](RequestContext& c) {
    std::string id = c.param("id");
    auto phone = f->port.phone(id);
    if (!phone) throw http::not_found("Unknown device: " + id);
    // Decoded before any session is begun, so bad base64 does not start or replace a stream.
    auto bytes = features::base64_decode(c.require_string("data_base64"));
    if (!bytes) throw http::bad_request("Field 'data_base64' is not valid base64.");
    if (*screen_session == 0 || f->screen.session() != *screen_session)
      *screen_session =
          f->screen.begin(std::make_shared<features::PhoneScreenSource>(f->port, id, [] {}), id,
                          features::phone_label(*phone));
    f->screen.feed(*screen_session, *bytes);
    f->screen.flush(*screen_session);
    return http::Reply(nlohmann::json{{"viewers", f->screen.viewer_count()}});
  });
}

}  // namespace

// Creates the one file sink and gives it to both groups of routes: phones put offers in, and the
// file routes find them there. The handlers share its ownership, so it lives as long as they do.
void install_loopback_routes(http::Router& router, core::Domain& domain,
                             const std::shared_ptr<features::FeatureSet>& features) {
  auto files = std::make_shared<LoopbackFileSink>();
  install_phone_routes(router, domain, files);
  install_feature_test_routes(router, features, files);
}

}  // namespace halcyra::testing
