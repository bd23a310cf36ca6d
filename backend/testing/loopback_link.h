// The loopback phone: an in-process phone link that tests drive over the real HTTP service.
// Built only into halcyra-backend-loopback (tests); its routes live under /test/loopback/ and
// need the token like every other route:
//
//   POST   /test/loopback/phones              {"id","device_name",
//                                              "accepts"?: [types], "sends"?: [types]}
//          creates (or replaces) a phone and connects it. Without "accepts" /
//          "sends" the phone claims every packet type.
//   POST   /test/loopback/phones/{id}/connect | /disconnect
//   POST   /test/loopback/phones/{id}/pair    {"pairing_token"?, "device_name"?}
//          -> {"requested": bool} (false: the device is blocked)
//   POST   /test/loopback/phones/{id}/packet  {"type", "body"?}
//          a packet from the phone, handled like a real one (needs pairing)
//          -> {"handled": bool}
//   GET    /test/loopback/phones/{id}/sent    packets the backend sent it,
//          oldest first, as [{"type","body"}]; DELETE clears the list.
//
// Files and the screen's video, which are not plain packets:
//
//   GET  /test/loopback/files                        files handed to loopback phones
//   POST /test/loopback/files/{transfer_id}/progress {"bytes"}
//   POST /test/loopback/files/{transfer_id}/finish   {"delivered", "error"?}
//   POST /test/loopback/phones/{id}/incoming-file    {"file_name", "total_bytes"}
//                                                    -> {"transfer_id"}
//   POST /test/loopback/phones/{id}/screen-frame     {"data_base64"} one H.264 message
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/domain.h"
#include "core/phone_link.h"
#include "features/feature_set.h"
#include "features/phone_port.h"
#include "http/router.h"

namespace halcyra::testing {

// Where loopback phones put the files they are sent: every offer is taken, and the test says how
// far the bytes got.
class LoopbackFileSink {
 public:
  void offer(features::FileOffer offer);
  void cancel(const std::string& transfer_id);
  nlohmann::json list() const;
  features::FileOffer* find(const std::string& transfer_id);

 private:
  std::map<std::string, features::FileOffer> offers_;
  std::set<std::string> cancelled_;
};

class LoopbackLink : public core::PhoneLink, public features::FileSendingLink {
 public:
  LoopbackLink(std::string id, std::string name, bool claims_all, std::set<std::string> accepts,
               std::set<std::string> sends, std::shared_ptr<LoopbackFileSink> files);

  const std::string& device_id() const override { return id_; }
  bool send(const std::string& packet_type, const nlohmann::json& body) override;
  bool phone_accepts(const std::string& packet_type) const override;
  bool phone_sends(const std::string& packet_type) const override;
  void close() override { connected = false; }

  bool send_file(features::FileOffer offer) override;
  void cancel_file(const std::string& transfer_id) override;

  const std::string& name() const { return name_; }
  // What the backend sent, oldest first (bounded).
  nlohmann::json sent() const;
  void clear_sent() { sent_.clear(); }

  bool connected = true;

 private:
  std::string id_;
  std::string name_;
  bool claims_all_;
  std::set<std::string> accepts_, sends_;
  std::shared_ptr<LoopbackFileSink> files_;
  std::vector<nlohmann::json> sent_;
};

void install_loopback_routes(http::Router& router, core::Domain& domain,
                             const std::shared_ptr<features::FeatureSet>& features);

}  // namespace halcyra::testing
