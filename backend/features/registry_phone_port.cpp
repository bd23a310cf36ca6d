/*
 * Answers questions about phones from the device registry and passes packets and files on to their
 * links. A file takes one of two ways, chosen by the link's dynamic type: a LAN link goes through
 * lan_files_, another must itself be a FileSendingLink. The second way is noted in senders_ by
 * transfer id, so a later cancel can find the link without keeping it alive.
 */
#include "registry_phone_port.h"

namespace halcyra::features {

PhoneInfo RegistryPhonePort::info(const core::Device& d) const {
  PhoneInfo p;
  p.id = d.id;
  p.name = d.device_name;
  p.connected = d.connected;
  std::weak_ptr<core::PhoneLink> link = devices_.link(d.id);
  // Holds the link weakly: a PhoneInfo kept after the link is gone accepts nothing.
  p.accepts_fn = [link](const std::string& type) {
    auto l = link.lock();
    return l && l->phone_accepts(type);
  };
  return p;
}

std::optional<PhoneInfo> RegistryPhonePort::phone(const std::string& device_id) const {
  auto d = devices_.find(device_id);
  if (!d) return std::nullopt;
  return info(*d);
}

std::vector<PhoneInfo> RegistryPhonePort::phones() const {
  std::vector<PhoneInfo> out;
  for (const auto& d : devices_.list()) out.push_back(info(d));
  return out;
}

bool RegistryPhonePort::send_packet(const std::string& device_id, const std::string& type,
                                    const nlohmann::json& body) {
  return devices_.send_feature(device_id, type, body);
}

bool RegistryPhonePort::send_file(FileOffer offer) {
  if (!devices_.is_paired(offer.device_id)) return false;
  auto link = devices_.link(offer.device_id);
  if (!link) return false;
  if (auto* lan = dynamic_cast<core::LanPhoneLink*>(link.get())) {
    return lan_files_.send(*lan, std::move(offer));
  }
  // Shares ownership with `link`; a failed cast leaves a null pointer, caught below.
  std::shared_ptr<FileSendingLink> sender(link, dynamic_cast<FileSendingLink*>(link.get()));
  if (!sender) return false;
  // Forget finished transfers' senders now and then so the map stays small.
  std::erase_if(senders_, [](const auto& entry) { return entry.second.expired(); });
  while (senders_.size() >= kSenderLimit) senders_.erase(senders_.begin());
  // Copied first, since `offer` is moved away before the id is needed as key.
  std::string id = offer.transfer_id;
  if (!sender->send_file(std::move(offer))) return false;
  senders_[id] = sender;
  return true;
}

void RegistryPhonePort::cancel_file(const std::string& transfer_id) {
  if (lan_files_.cancel(transfer_id)) return;
  if (cancel_received) cancel_received(transfer_id);
  auto it = senders_.find(transfer_id);
  if (it == senders_.end()) return;
  if (auto sender = it->second.lock()) sender->cancel_file(transfer_id);
  senders_.erase(it);
}

}  // namespace halcyra::features
