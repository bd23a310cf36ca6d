// The loopback phone: an in-process PhoneLink that tests drive over the real
// HTTP service. Present only with HALCYRA_LOOPBACK=1; its routes live under
// /test/loopback/ and need the token like every other route:
//
//   POST   /test/loopback/phones              {"id","device_name",
//                                              "accepts"?: [types], "sends"?: [types]}
//          creates (or replaces) a phone and connects it. Without "accepts" /
//          "sends" the phone claims every packet type.
//   POST   /test/loopback/phones/{id}/connect | /disconnect
//   POST   /test/loopback/phones/{id}/pair    {"pairing_token"?}
//          -> {"requested": bool} (false: the device is blocked)
//   POST   /test/loopback/phones/{id}/packet  {"type", "body"?}
//          a packet from the phone, dispatched like a real one (needs pairing)
//          -> {"handled": bool}
//   GET    /test/loopback/phones/{id}/sent    packets the backend sent it,
//          oldest first, as [{"type","body"}]; DELETE clears the list.
//
// Feature areas may add their own /test/loopback/ routes.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/phone_link.h"

namespace halcyra::core {

class LoopbackLink : public PhoneLink {
 public:
  LoopbackLink(std::string id, bool claims_all, std::set<std::string> accepts,
               std::set<std::string> sends);

  const std::string& device_id() const override { return id_; }
  bool is_remote() const override { return false; }
  bool send(const std::string& packet_type, const nlohmann::json& body) override;
  bool phone_accepts(const std::string& packet_type) const override;
  bool phone_sends(const std::string& packet_type) const override;

  // What the backend sent, oldest first (bounded).
  nlohmann::json sent() const;
  void clear_sent() { sent_.clear(); }
  void record(const std::string& type, nlohmann::json body);

  bool connected = true;

 private:
  std::string id_;
  bool claims_all_;
  std::set<std::string> accepts_, sends_;
  std::vector<nlohmann::json> sent_;
};

void install_loopback_routes(App& app);

}  // namespace halcyra::core
