#pragma once
// A live LAN connection as the rest of the backend sees it (core::PhoneLink).

#include <memory>
#include <string>

#include "core/phone_link.h"
#include "link_connection.h"

namespace halcyra::link {

class LanLink final : public core::PhoneLink {
 public:
  explicit LanLink(std::shared_ptr<LinkConnection> connection);

  const std::string& device_id() const override { return id_; }
  bool is_remote() const override { return false; }
  bool send(const std::string& packet_type, const nlohmann::json& body) override;
  bool phone_accepts(const std::string& packet_type) const override;
  bool phone_sends(const std::string& packet_type) const override;

  LinkConnection& connection() { return *connection_; }

 private:
  std::shared_ptr<LinkConnection> connection_;
  std::string id_;
};

}  // namespace halcyra::link
