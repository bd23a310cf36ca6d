// A phone side for unit tests of the models: a fixed set of phones that records what the
// models send. Real-socket tests use the loopback link instead.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "features/answer.h"
#include "features/phone_port.h"

namespace halcyra::features {

class RecordingPhonePort : public PhonePort {
 public:
  struct Sent {
    std::string device_id;
    std::string type;
    nlohmann::json body;
  };

  void add(PhoneInfo phone) { phones_[phone.id] = std::move(phone); }
  std::optional<PhoneInfo> phone(const std::string& id) const override {
    auto it = phones_.find(id);
    if (it == phones_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<PhoneInfo> phones() const override {
    std::vector<PhoneInfo> out;
    for (const auto& [id, p] : phones_) out.push_back(p);
    return out;
  }
  bool send_packet(const std::string& id, const std::string& type,
                   const nlohmann::json& body) override {
    auto p = phone(id);
    if (!p || !p->connected) return false;
    sent.push_back({id, type, body});
    return true;
  }
  bool send_file(FileOffer offer) override {
    if (refuse_files) return false;
    offers.push_back(std::move(offer));
    return true;
  }
  void cancel_file(const std::string& transfer_id) override { cancelled.push_back(transfer_id); }

  std::vector<Sent> sent;
  std::vector<FileOffer> offers;
  std::vector<std::string> cancelled;
  bool refuse_files = false;

 private:
  std::map<std::string, PhoneInfo> phones_;
};

// An answer as the tests compare it: "ok" or the error's kind, and the value or {"detail"}.
inline std::string outcome(const Answer& a) {
  if (a.ok()) return "ok";
  switch (a.error().kind) {
    case core::ErrorKind::bad_input:
      return "bad_input";
    case core::ErrorKind::not_found:
      return "not_found";
    case core::ErrorKind::conflict:
      return "conflict";
    case core::ErrorKind::unavailable:
      return "unavailable";
  }
  return "?";
}
inline nlohmann::json body_of(const Answer& a) {
  return a.ok() ? a.value() : nlohmann::json{{"detail", a.error().detail}};
}

// Phones most tests need: one online phone that takes everything, one offline, one that
// accepts nothing but pings.
inline void add_standard_phones(RecordingPhonePort& port) {
  port.add({"phone1", "Pixel", true, {}, {}});
  port.add({"phone2", "Old Phone", false, {}, {}});
  port.add({"phone3", "Stock Phone", true, {"kdeconnect.ping"}, {}});
}

}  // namespace halcyra::features
