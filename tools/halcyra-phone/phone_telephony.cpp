/*
 * Keeps the state of one call and reports its changes to the desktop. Script commands set the
 * caller's number, name and photo, and `report` sends them with the event. `last_event_` tells
 * whether a call is on: it is set by a report, cleared by a cancelled one, and decides which
 * control actions from the desktop have an effect.
 */
#include "phone_telephony.h"

namespace halcyra::phone {

namespace {
constexpr const char* kControl = "kdeconnect.halcyra.call.control";
}

std::vector<std::string> PhoneTelephony::incoming() const {
  std::vector<std::string> in{"kdeconnect.telephony.request_mute"};
  if (call_control_) in.push_back(kControl);
  return in;
}

std::vector<std::string> PhoneTelephony::outgoing() const { return {"kdeconnect.telephony"}; }

bool PhoneTelephony::report(const std::string& event, bool cancel) {
  nlohmann::json body{{"event", event}, {"phoneNumber", number_}};
  if (!name_.empty()) body["contactName"] = name_;
  if (!photo_.empty()) body["phoneThumbnail"] = photo_;
  // The app sends the flag as a string.
  if (cancel) body["isCancel"] = "true";
  // The event is recorded below even when this send fails, so a call begun while unlinked can
  // still be ended later. The result covers this packet only, not the missed call that may follow.
  bool sent = link_.send("kdeconnect.telephony", body);
  if (cancel) {
    if (event == "ringing")
      link_.send("kdeconnect.telephony", {{"event", "missedCall"}, {"phoneNumber", number_}});
    // Has to come last: callers pass `*last_event_` itself as `event`, so resetting it earlier
    // would leave the comparison above reading a destroyed string.
    last_event_.reset();
  } else {
    last_event_ = event;
  }
  return sent;
}

bool PhoneTelephony::on_packet(const std::string& type, const nlohmann::json& body) {
  if (type == "kdeconnect.telephony.request_mute") {
    link_.emit("ringer-muted");
    return true;
  }
  if (type == kControl && call_control_) {
    std::string action = body.value("action", std::string{});
    link_.emit("call-control " + action);
    // An answer counts only while ringing, and an end only while there is a call; otherwise the
    // action is just emitted as an event.
    if (action == "answer" && last_event_ == "ringing") {
      report("talking", false);
    } else if ((action == "decline" || action == "end") && last_event_) {
      report(*last_event_, true);
    }
    return true;
  }
  return false;
}

bool PhoneTelephony::command(const std::vector<std::string>& words, const std::string& rest,
                             std::string& error) {
  if (words[0] == "call-fixture" && words.size() == 2) {
    nlohmann::json body = fixture_body(words[1], error);
    if (!error.empty()) return true;
    // Checked before the caller's fields are overwritten, so a refused fixture leaves the present
    // call as it was.
    std::string event = body.value("event", std::string{});
    if (event != "ringing" && event != "talking") {
      error = "fixture " + words[1] + " is not a ringing or talking event";
      return true;
    }
    number_ = body.value("phoneNumber", std::string{});
    name_ = body.value("contactName", std::string{});
    photo_ = body.value("phoneThumbnail", std::string{});
    if (!report(event, false)) error = "not connected";
    return true;
  }
  if (words[0] != "call" || words.size() < 2) return false;
  const std::string& state = words[1];
  if (state == "idle") {
    if (!last_event_) {
      error = "no call";
    } else if (!report(*last_event_, true)) {
      error = "not connected";
    }
    return true;
  }
  if ((state != "ringing" && state != "talking") || words.size() < 3) {
    error = "usage: call ringing|talking NUMBER [NAME...] | call idle";
    return true;
  }
  number_ = words[2];
  // Drops the photo of an earlier fixture, which would otherwise go out with this new caller.
  photo_.clear();
  // For "ringing +100 Ada King" the number ends at 12 and the name starts at 13. With nothing
  // after the number the search gives npos, and the name becomes empty.
  auto name_at = rest.find(number_) + number_.size();
  name_at = rest.find_first_not_of(" \t", name_at);
  name_ = name_at == std::string::npos ? std::string{} : rest.substr(name_at);
  if (!report(state, false)) error = "not connected";
  return true;
}

}  // namespace halcyra::phone
