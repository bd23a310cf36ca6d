// Phone calls: the state the phones report, and answering, declining and ending them.
// Thread safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feature_support.h"
#include "phone_port.h"

namespace halcyra::features {

class CallModel {
 public:
  // The protocol has no packet to answer or end a call; this extension carries them.
  static constexpr const char* kControlPacket = "kdeconnect.halcyra.call.control";
  // What a stock phone's app offers instead: silencing the ringer.
  static constexpr const char* kMutePacket = "kdeconnect.telephony.request_mute";
  // A contact's photo is a thumbnail of a few KiB; anything far larger is not one.
  static constexpr std::size_t kMaxPhotoBytes = 256 * 1024;

  explicit CallModel(PhonePort& port);

  // kdeconnect.telephony from a phone. Its phoneThumbnail becomes the caller's photo when it is
  // a JPEG, PNG or WebP picture of at most kMaxPhotoBytes; otherwise the call has none.
  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body,
                 Clock::time_point now);
  // The phone went away: a call it reported can no longer be shown or controlled.
  void forget(const std::string& device_id);
  // Told (device id, "ringing" / "talking" / "idle") when a phone's call changes phase or ends,
  // outside the model's lock; set before the first packet arrives.
  using ChangeHook = std::function<void(const std::string&, const std::string&)>;
  void set_on_change(ChangeHook hook) { on_change_ = std::move(hook); }
  Answer state() const;
  // POST /call/control body: action, device_id. Phones with our extension get the action;
  // a stock phone can only have its ringer muted, which is what "decline" does there.
  Answer control(const nlohmann::json& body);

 private:
  struct Call {
    std::string state;  // "ringing" or "talking"
    std::string contact_name;
    std::string number;
    std::string photo;  // data: URL, or empty
    std::int64_t since_ms = 0;
  };
  PhonePort& port_;
  ChangeHook on_change_;
  mutable std::mutex mutex_;
  std::map<std::string, Call> calls_;  // by device id; idle devices have no entry
};

}  // namespace halcyra::features
