/*
 * Binds the features' URLs to their models. A handler takes what it needs from the path, query or
 * JSON body, calls into the shared FeatureSet and returns a Reply; a model's error leaves as a
 * thrown HttpError instead. Two WebSocket endpoints carry the screen: one registers viewers with
 * the screen feature and delivers its data, the other passes input back. Handlers and endpoints
 * hold the FeatureSet by shared_ptr, so it lives as long as they do.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/packet_fields.h"
#include "features/feature_set.h"
#include "features/find_my_pc/find_my_pc.h"
#include "features/screen_sources.h"
#include "http/domain_errors.h"
#include "http/routes.h"
#include "http/websocket.h"

namespace halcyra::http {

namespace {

using features::FeatureSet;

// An error in the answer does not return from here: reply() throws it, so a not_found ends the
// handler with a 404.
Reply to_reply(features::Answer a) { return reply(std::move(a)); }

// /screen/ws-stream: each viewer gets the stream's messages as binary frames and the picture
// size as "meta" text, through the relay (features/screen_relay.h), which also keeps a viewer
// that falls behind from piling up memory.
class ScreenStreamEndpoint : public WsEndpoint {
 public:
  explicit ScreenStreamEndpoint(std::shared_ptr<FeatureSet> f) : features_(std::move(f)) {}

  void on_open(const std::shared_ptr<WsConnection>& conn) override {
    // The two callbacks below are handed over to the screen feature. Holding the connection weakly
    // keeps a registered viewer from prolonging the life of a connection that has gone.
    std::weak_ptr<WsConnection> weak = conn;
    features::ScreenRelay::Viewer viewer;
    // The flag is turned round on the way: the relay says whether the data is binary, the
    // connection is told whether it is text. Data for a connection that no longer exists is
    // dropped.
    viewer.send = [weak](const std::shared_ptr<const std::string>& data, bool binary) {
      if (auto c = weak.lock()) c->send_shared(data, !binary);
    };
    // Reports the bytes still waiting on this connection, which is how the relay can tell that a
    // viewer falls behind. A connection that is gone counts as 0.
    viewer.backlog = [weak]() -> std::size_t {
      auto c = weak.lock();
      return c ? c->queued_bytes() : 0;
    };
    // The id that subscribe() returns is the only handle for unsubscribing, so it is kept under
    // the connection's id until on_close.
    viewers_[conn->id()] = features_->screen.subscribe(std::move(viewer));
  }

  void on_close(const std::shared_ptr<WsConnection>& conn) override {
    // A connection without an entry is ignored, so closing twice unsubscribes once.
    auto it = viewers_.find(conn->id());
    if (it == viewers_.end()) return;
    features_->screen.unsubscribe(it->second);
    viewers_.erase(it);
  }

 private:
  std::shared_ptr<FeatureSet> features_;
  std::unordered_map<std::uint64_t, std::uint64_t> viewers_;  // connection id -> viewer id
};

// /screen/control: the viewer's touches and keys; nothing is sent back.
class ScreenControlEndpoint : public WsEndpoint {
 public:
  explicit ScreenControlEndpoint(std::shared_ptr<FeatureSet> f) : features_(std::move(f)) {}
  void on_message(const std::shared_ptr<WsConnection>& /*conn*/, const std::string& data,
                  bool is_text) override {
    // Control messages are text; a binary frame is dropped without an answer.
    if (is_text) features_->screen.control_message(data);
  }

 private:
  std::shared_ptr<FeatureSet> features_;
};

// Each name serves both as the last part of the URL and as the command given to the media model,
// so a name added here creates a route for the PC and one for a phone.
const char* const kMediaCommands[] = {"play", "pause", "next", "previous", "volume", "mute"};

}  // namespace

// The lambdas capture f by value: each holds its own reference to the feature set and does not
// depend on the caller's variable.
void install_feature_routes(Router& r, const std::shared_ptr<FeatureSet>& f) {
  using Ctx = RequestContext;
  using features::Clock;

  r.get("/clipboard/last-sync", [f](Ctx&) { return to_reply(f->clipboard.last_sync()); });
  r.post("/clipboard/clear", [f](Ctx&) { return to_reply(f->clipboard.clear()); });

  r.get("/files/last-transfer", [f](Ctx&) { return to_reply(f->files->last_transfer()); });
  r.post("/files/send", [f](Ctx& c) { return to_reply(f->files->send(c.json())); });
  r.post("/files/cancel/{transfer_id}",
         [f](Ctx& c) { return to_reply(f->files->cancel(c.param("transfer_id"))); });
  r.post("/files/clear-history", [f](Ctx&) { return to_reply(f->files->clear_history()); });

  r.get("/sms/conversations", [f](Ctx&) { return to_reply(f->sms.conversations()); });
  // A conversation by its id, or an address's own conversation; the newest `limit` messages.
  r.get("/sms/thread", [f](Ctx& c) {
    // The id wins when both are given, and an empty one counts as missing: "?id=&address=123"
    // looks up address 123. Whichever is found goes to thread() as the same argument.
    auto it = c.query.find("id");
    if (it == c.query.end() || it->second.empty()) it = c.query.find("address");
    if (it == c.query.end() || it->second.empty())
      throw bad_request("Missing query parameter 'id' or 'address'.");
    std::size_t limit = features::SmsModel::kPageSize;
    if (auto l = c.query.find("limit"); l != c.query.end()) {
      // Zero, negative and unparsable limits are refused with a 400, while one that is too large
      // is cut to kShownMessages. The cut is made on the signed 64-bit value, before the
      // conversion to size_t.
      auto n = parse_decimal(l->second);
      if (!n || *n < 1) throw bad_request("Query parameter 'limit' must be a positive number.");
      limit =
          static_cast<std::size_t>(std::min<std::int64_t>(*n, features::SmsModel::kShownMessages));
    }
    return to_reply(f->sms.thread(it->second, limit, Clock::now()));
  });
  r.post("/sms/send", [f](Ctx& c) { return to_reply(f->sms.send(c.json(), Clock::now())); });
  r.post("/sms/older", [f](Ctx& c) { return to_reply(f->sms.older(c.json(), Clock::now())); });
  r.post("/sms/attachment",
         [f](Ctx& c) { return to_reply(f->sms.request_attachment(c.json(), Clock::now())); });
  r.post("/sms/refresh", [f](Ctx&) { return to_reply(f->sms.refresh(Clock::now())); });

  r.get("/call/state", [f](Ctx&) { return to_reply(f->calls.state()); });
  r.post("/call/control", [f](Ctx& c) { return to_reply(f->calls.control(c.json())); });

  r.get("/notifications", [f](Ctx&) { return to_reply(f->notifications.list()); });
  r.post("/notifications/dismiss",
         [f](Ctx& c) { return to_reply(f->notifications.dismiss(c.json())); });
  r.post("/notifications/reply",
         [f](Ctx& c) { return to_reply(f->notifications.reply(c.json())); });
  r.post("/notifications/clear", [f](Ctx&) { return to_reply(f->notifications.clear()); });
  r.post("/notifications/action",
         [f](Ctx& c) { return to_reply(f->notifications.action(c.json())); });
  r.get("/notifications/icons/{name}",
        [f](Ctx& c) { return to_reply(f->notification_icons->data_url(c.param("name"))); });

  r.get("/media/state", [f](Ctx&) { return to_reply(f->media.state()); });
  r.get("/media/devices/{id}/album-art",
        [f](Ctx& c) { return to_reply(f->media.album_art(c.param("id"))); });
  // Seek stands outside the loop below because it is offered for phones only; there is no PC route
  // for it.
  r.post("/media/devices/{id}/seek",
         [f](Ctx& c) { return to_reply(f->media.phone_command(c.param("id"), "seek", c.json())); });
  // Both branches are references: a conditional between the body and a temporary would copy
  // the body, and copying a JSON value recurses as deep as it nests.
  static const nlohmann::json kNoBody = nlohmann::json::object();
  // "volume", for example, yields POST /media/volume for the PC and POST
  // /media/devices/{id}/volume for a phone.
  for (const char* command : kMediaCommands) {
    std::string cmd = command;
    // Decided once at registration and captured. For the other commands c.json() is not called, so
    // a missing or malformed body does not fail a plain "play".
    bool has_body = cmd == "volume" || cmd == "mute";
    r.post("/media/" + cmd, [f, cmd, has_body](Ctx& c) {
      return to_reply(f->media.pc_command(cmd, has_body ? c.json() : kNoBody));
    });
    r.post("/media/devices/{id}/" + cmd, [f, cmd, has_body](Ctx& c) {
      return to_reply(f->media.phone_command(c.param("id"), cmd, has_body ? c.json() : kNoBody));
    });
  }

  r.get("/screen/state", [f](Ctx&) { return to_reply(f->screen.state()); });
  r.post("/screen/stop", [f](Ctx&) { return to_reply(f->screen.stop()); });
  // Bypasses to_reply: what list() returns is put into the Reply as it is.
  r.get("/screen/devices", [f](Ctx&) { return Reply(f->screen_sources->list()); });
  r.post("/screen/devices/{id}/start",
         [f](Ctx& c) { return to_reply(f->screen_sources->start(c.param("id"))); });
  // One endpoint object serves all connections to its path, which is why the stream endpoint keeps
  // a map of viewers by connection id.
  r.add_websocket("/screen/ws-stream", std::make_shared<ScreenStreamEndpoint>(f));
  r.add_websocket("/screen/control", std::make_shared<ScreenControlEndpoint>(f));

  r.get("/webcam/state", [f](Ctx&) { return to_reply(f->webcam.state()); });
  r.post("/webcam/devices/{id}/start",
         [f](Ctx& c) { return to_reply(f->webcam.start(c.param("id"), c.json())); });
  r.post("/webcam/flip", [f](Ctx&) { return to_reply(f->webcam.flip()); });
  r.post("/webcam/stop", [f](Ctx&) { return to_reply(f->webcam.stop()); });

  r.get("/find-my-pc", [f](Ctx&) { return to_reply(f->find_my_pc->state()); });
  r.post("/find-my-pc/stop", [f](Ctx&) { return to_reply(f->find_my_pc->stop()); });
}

}  // namespace halcyra::http
