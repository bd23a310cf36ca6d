// Test-only routes (HALCYRA_LOOPBACK=1) for the parts of the loopback phone that are not
// plain packets: file payloads and the screen's video stream.
//
//   GET  /test/loopback/files                      files handed to the loopback phone
//   POST /test/loopback/files/{transfer_id}/progress {"bytes"}
//   POST /test/loopback/files/{transfer_id}/finish   {"delivered", "error"?}
//   POST /test/loopback/phones/{id}/incoming-file    {"file_name", "total_bytes"}
//                                                    -> {"transfer_id"}
//   POST /test/loopback/phones/{id}/screen-frame     {"data_base64"} one H.264 message
#include <map>
#include <set>
#include <memory>
#include <string>

#include "feature_set.h"
#include "http/http_error.h"
#include "http/router.h"

namespace halcyra::features {

namespace {

// The loopback phone's file side: it takes every offer and waits for the test to say how far
// the bytes got.
class LoopbackFileSink : public FileSendingLink {
 public:
  bool send_file(FileOffer offer) override {
    if (offers_.size() >= 1000) offers_.erase(offers_.begin());
    offers_[offer.transfer_id] = std::move(offer);
    return true;
  }
  void cancel_file(const std::string& transfer_id) override {
    if (offers_.count(transfer_id)) cancelled_.insert(transfer_id);
  }
  nlohmann::json list() const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [id, o] : offers_)
      out.push_back({{"transfer_id", id},
                     {"device_id", o.device_id},
                     {"path", o.path},
                     {"file_name", o.file_name},
                     {"size", o.size},
                     {"cancelled", cancelled_.count(id) > 0}});
    return out;
  }
  FileOffer* find(const std::string& id) {
    auto it = offers_.find(id);
    return it == offers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, FileOffer> offers_;
  std::set<std::string> cancelled_;
};

}  // namespace

void install_feature_loopback_routes(App& app, const std::shared_ptr<FeatureSet>& f) {
  auto sink = std::make_shared<LoopbackFileSink>();
  f->port.set_fallback_file_sender(sink);
  http::Router& r = app.router;
  using Ctx = http::RequestContext;

  r.get("/test/loopback/files", [sink](Ctx&) { return http::Reply(sink->list()); });
  // Transfers the loopback phone did not offer are incoming ones: the model takes them directly.
  r.post("/test/loopback/files/{transfer_id}/progress", [sink, f](Ctx& c) {
    std::int64_t bytes = c.require_int("bytes");
    if (bytes < 0) throw http::bad_request("Field 'bytes' must not be negative.");
    if (FileOffer* o = sink->find(c.param("transfer_id")))
      o->on_progress(static_cast<std::uint64_t>(bytes));
    else
      f->files->progress(c.param("transfer_id"), static_cast<std::uint64_t>(bytes));
    return http::Reply(nlohmann::json{{"ok", true}});
  });
  r.post("/test/loopback/files/{transfer_id}/finish", [sink, f](Ctx& c) {
    bool delivered = c.require_bool("delivered");
    std::string error = c.optional_string("error").value_or("");
    if (FileOffer* o = sink->find(c.param("transfer_id")))
      o->on_done(delivered, error);
    else
      f->files->finish(c.param("transfer_id"), delivered, error);
    return http::Reply(nlohmann::json{{"ok", true}});
  });
  r.post("/test/loopback/phones/{id}/incoming-file", [f](Ctx& c) {
    std::string id = c.param("id");
    if (!f->port.phone(id)) throw http::not_found("Unknown device: " + id);
    std::int64_t total = c.require_int("total_bytes");
    if (total < 0) throw http::bad_request("Field 'total_bytes' must not be negative.");
    std::string tid = f->files->begin_incoming(id, c.require_string("file_name"),
                                               static_cast<std::uint64_t>(total));
    return http::Reply(nlohmann::json{{"transfer_id", tid}});
  });
  r.post("/test/loopback/phones/{id}/screen-frame", [f](Ctx& c) {
    auto bytes = base64_decode(c.require_string("data_base64"));
    if (!bytes) throw http::bad_request("Field 'data_base64' is not valid base64.");
    f->screen.on_frame(c.param("id"), std::move(*bytes));
    return http::Reply(nlohmann::json{{"viewers", f->screen.viewer_count()}});
  });
}

}  // namespace halcyra::features
