/*
 * Keeps an in-memory record of what the backend hands to a simulated phone. LoopbackLink stores
 * each accepted packet as JSON and passes files on to a LoopbackFileSink, which the caller
 * supplies and which several links may share. Both send and send_file depend on the public
 * connected flag: while it is false they store nothing and return false. Both stores stop growing
 * at a fixed size.
 */
#include "testing/loopback_link.h"

namespace halcyra::testing {

namespace {
constexpr std::size_t kMaxSent = 1000;
constexpr std::size_t kMaxOffers = 1000;
}  // namespace

void LoopbackFileSink::offer(features::FileOffer offer) {
  // The map is sorted by transfer id, so at the limit the entry with the smallest id goes,
  // whatever its age.
  if (offers_.size() >= kMaxOffers) offers_.erase(offers_.begin());
  offers_[offer.transfer_id] = std::move(offer);
}

void LoopbackFileSink::cancel(const std::string& transfer_id) {
  // Ids that were never offered are ignored. A cancelled offer stays in the map, so list() still
  // shows it, with its flag set.
  if (offers_.count(transfer_id)) cancelled_.insert(transfer_id);
}

nlohmann::json LoopbackFileSink::list() const {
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

features::FileOffer* LoopbackFileSink::find(const std::string& transfer_id) {
  auto it = offers_.find(transfer_id);
  // The pointer leads into the map and is valid only until that entry is erased.
  return it == offers_.end() ? nullptr : &it->second;
}

LoopbackLink::LoopbackLink(std::string id, std::string name, bool claims_all,
                           std::set<std::string> accepts, std::set<std::string> sends,
                           std::shared_ptr<LoopbackFileSink> files)
    : id_(std::move(id)),
      name_(std::move(name)),
      claims_all_(claims_all),
      accepts_(std::move(accepts)),
      sends_(std::move(sends)),
      files_(std::move(files)) {}

bool LoopbackLink::send(const std::string& packet_type, const nlohmann::json& body) {
  if (!connected) return false;
  // At 1000 packets the oldest is dropped before the new one is added, so sent() returns the
  // latest 1000 in order.
  if (sent_.size() >= kMaxSent) sent_.erase(sent_.begin());
  sent_.push_back({{"type", packet_type}, {"body", body}});
  return true;
}

bool LoopbackLink::phone_accepts(const std::string& packet_type) const {
  return claims_all_ || accepts_.count(packet_type) > 0;
}

bool LoopbackLink::phone_sends(const std::string& packet_type) const {
  return claims_all_ || sends_.count(packet_type) > 0;
}

bool LoopbackLink::send_file(features::FileOffer offer) {
  if (!connected) return false;
  files_->offer(std::move(offer));
  return true;
}

void LoopbackLink::cancel_file(const std::string& transfer_id) { files_->cancel(transfer_id); }

nlohmann::json LoopbackLink::sent() const {
  auto out = nlohmann::json::array();
  for (const auto& p : sent_) out.push_back(p);
  return out;
}

}  // namespace halcyra::testing
