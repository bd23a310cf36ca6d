// Every event the backend tells the page (and the desktop's notices) about, each with its
// payload, declared once here. The page's list (ui/api/UiEventBus.ts) is checked against this
// one by tests/backend/ui_events.test.mjs, so adding, renaming or changing an event means
// changing both.
//
// On the wire (the /ui/events socket) an event is {"type": kType, "payload": {...}}; fields
// held as std::optional are left out when empty, unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra::core {

// A phone asks to pair; the user allows or denies it under confirmation_id.
struct PairingRequest {
  static constexpr const char* kType = "pairing_request";
  std::string confirmation_id;
  std::string device_name;
  std::string device_id;
  std::optional<std::string> verification_key;  // both sides show it, when the link has one
};

// A phone's notification as the notifications list shows it (texts already cut to what shows),
// with the phone's name; posted again once its icon arrives.
struct NotificationPosted {
  static constexpr const char* kType = "notification_posted";
  std::string notification_id;
  std::string device_id;
  std::string app_name;
  std::string title;
  std::string text;
  std::string posted_at;
  bool can_reply = false;
  std::optional<std::string> icon;  // sent as null when there is none
  std::vector<std::string> actions;
  std::string device_name;
  bool silent = false;  // already on the phone before it was asked for its list: not news
  std::optional<std::string> icon_file;
};

struct NotificationRemoved {
  static constexpr const char* kType = "notification_removed";
  std::string notification_id;
  std::string device_id;
};

// A file a phone shared was saved at `path`.
struct FileReceived {
  static constexpr const char* kType = "file_received";
  std::string device_id;
  std::string device_name;
  std::string file_name;
  std::string path;
};

// A transfer began, ended, or moved on (progress: a few times a second at most).
struct TransferChanged {
  static constexpr const char* kType = "transfer_changed";
  std::string transfer_id;
  std::string device_id;
  std::string status;  // "pending", "delivered", "failed", "cancelled"
};

// A phone's call rang, was picked up or ended.
struct CallChanged {
  static constexpr const char* kType = "call_changed";
  std::string device_id;
  std::string state;  // "ringing", "talking", "idle"
};

// The clipboard went between the PC and a phone.
struct ClipboardChanged {
  static constexpr const char* kType = "clipboard_changed";
  std::string device_id;
  std::string direction;  // "received" (from the phone) or "sent"
};

// A phone's user rings this PC to find it; `sound` says whether the ring tone plays, and if
// not, `sound_problem` why.
struct FindMyPcStarted {
  static constexpr const char* kType = "find_my_pc_started";
  std::string device_id;
  std::string device_name;
  bool sound = false;
  std::optional<std::string> sound_problem;
};

// The ringing ended: "stopped" (by the user), "timeout", "disconnected" or "unpaired".
struct FindMyPcStopped {
  static constexpr const char* kType = "find_my_pc_stopped";
  std::string device_id;
  std::string device_name;
  std::string reason;
};

using UiEvent =
    std::variant<PairingRequest, NotificationPosted, NotificationRemoved, FileReceived,
                 TransferChanged, CallChanged, ClipboardChanged, FindMyPcStarted, FindMyPcStopped>;

nlohmann::json payload_of(const PairingRequest& e);
nlohmann::json payload_of(const NotificationPosted& e);
nlohmann::json payload_of(const NotificationRemoved& e);
nlohmann::json payload_of(const FileReceived& e);
nlohmann::json payload_of(const TransferChanged& e);
nlohmann::json payload_of(const CallChanged& e);
nlohmann::json payload_of(const ClipboardChanged& e);
nlohmann::json payload_of(const FindMyPcStarted& e);
nlohmann::json payload_of(const FindMyPcStopped& e);

const char* type_of(const UiEvent& event);
nlohmann::json payload_of(const UiEvent& event);
// {"type": ..., "payload": {...}} as the page's socket carries it.
nlohmann::json frame_of(const UiEvent& event);

}  // namespace halcyra::core
