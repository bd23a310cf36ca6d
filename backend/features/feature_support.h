// Small helpers shared by the feature models: checking page input, naming times, and finding the
// phone an action is meant for. Phone packets are read with PacketFields (common/packet_fields.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "common/packet_fields.h"
#include "common/utf8.h"
#include "phone_port.h"

namespace halcyra::features {

using Clock = std::chrono::system_clock;

// ISO 8601 in UTC with milliseconds, e.g. "2026-12-15T12:00:00.000Z".
std::string iso_time(Clock::time_point when);
std::string iso_time_from_ms(std::int64_t ms_since_epoch);
std::int64_t to_ms(Clock::time_point when);

// A text member of a phone's packet (numbers as their JSON text, "" when absent), cut to
// `max_chars` characters with "…", between characters, and repaired UTF-8. Read where it is: a
// text of megabytes is not copied to keep a little of it.
std::string phone_text(const nlohmann::json& body, const char* name, std::size_t max_chars);
// A member a phone names something by (an address, an id) and expects back as it sent it, so
// cannot be cut: nullopt when it is longer than `max_bytes`; "" when absent.
std::optional<std::string> phone_key(const nlohmann::json& body, const char* name,
                                     std::size_t max_bytes);

// Page input. Each returns the value, or fills `error` with a bad_input error naming the field.
std::optional<std::string> string_field(const nlohmann::json& body, const char* name,
                                        Answer& error);
// Text that is present, a string and not blank.
std::optional<std::string> text_field(const nlohmann::json& body, const char* name, Answer& error);
std::optional<bool> bool_field(const nlohmann::json& body, const char* name, Answer& error);
std::optional<double> number_field(const nlohmann::json& body, const char* name, Answer& error);
// A device id that may be null; nullopt with error set on a wrong type.
std::optional<std::optional<std::string>> nullable_string_field(const nlohmann::json& body,
                                                                const char* name, Answer& error);
bool require_object(const nlohmann::json& body, Answer& error);

// The phone an action goes to: not_found when unknown, conflict when offline, unavailable when it
// lacks the packet type.
// `feature` completes "… does not support {feature}.".
std::variant<PhoneInfo, Answer> usable_phone(const PhonePort& port, const std::string& device_id,
                                             const std::string& packet_type,
                                             std::string_view feature);

// Standard base64 (RFC 4648) with optional padding; nullopt on any other character.
std::optional<std::string> base64_decode(const std::string& in);

std::string phone_label(const PhoneInfo& phone);

}  // namespace halcyra::features
