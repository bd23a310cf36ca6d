// PhonePort over the service's device registry: paired devices with their live links.
// Used on the io_context thread, like the registry itself.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/device_registry.h"
#include "lan_file_sender.h"
#include "phone_port.h"

namespace halcyra::features {

class RegistryPhonePort : public PhonePort {
 public:
  explicit RegistryPhonePort(core::DeviceRegistry& devices) : devices_(devices) {}

  std::optional<PhoneInfo> phone(const std::string& device_id) const override;
  std::vector<PhoneInfo> phones() const override;
  bool send_packet(const std::string& device_id, const std::string& type,
                   const nlohmann::json& body) override;
  bool send_file(FileOffer offer) override;
  void cancel_file(const std::string& transfer_id) override;
  // Transfers from phones are cancelled through this (set by whoever receives them).
  std::function<void(const std::string& transfer_id)> cancel_received;

 private:
  static constexpr std::size_t kSenderLimit = 1024;
  PhoneInfo info(const core::Device& d) const;

  core::DeviceRegistry& devices_;
  std::map<std::string, std::weak_ptr<FileSendingLink>> senders_;  // by transfer id
  LanFileSender lan_files_;
};

}  // namespace halcyra::features
