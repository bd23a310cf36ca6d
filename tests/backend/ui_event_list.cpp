// Writes the events the backend declares (core/ui_events.h) as JSON, for ui_events.test.mjs to
// hold against the page's list:
//   {"<type>": {"fields": {"<name>": ["string", "null", ...]}, "always": ["<name>", ...],
//               "samples": [<payload>, ...]}, ...}
// Each event is written twice: as made with nothing set (the fields it always has) and from a
// sample below with every optional field set. Texts in the first are filled in, so a page check
// that wants them not empty judges the shape, not the sample.
#include <cstddef>
#include <iostream>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "core/ui_events.h"

namespace {

using namespace halcyra::core;
using nlohmann::json;

// One sample per event with its optional fields set; a new event does not compile until it
// has one here.
PairingRequest full(PairingRequest e) {
  e.verification_key = "key";
  return e;
}
NotificationPosted full(NotificationPosted e) {
  e.icon = "icon";
  e.actions = {"Reply"};
  e.icon_file = "/icons/x.png";
  return e;
}
FindMyPcStarted full(FindMyPcStarted e) {
  e.sound_problem = "No sound server.";
  return e;
}
template <typename Event>
Event full(Event e) {
  return e;
}

const char* kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::null:
      return "null";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

json filled(json payload) {
  for (auto& [name, value] : payload.items()) {
    if (value.is_string() && value.get<std::string>().empty()) value = "x";
  }
  return payload;
}

template <std::size_t... I>
json all_events(std::index_sequence<I...>) {
  json out = json::object();
  auto add = [&out](const UiEvent& bare, const UiEvent& whole) {
    json& entry = out[type_of(bare)];
    entry["always"] = json::array();
    std::map<std::string, std::set<std::string>> kinds;
    const json least = payload_of(bare), most = payload_of(whole);
    for (const auto& [name, value] : least.items()) {
      entry["always"].push_back(name);
      kinds[name].insert(kind_of(value));
    }
    for (const auto& [name, value] : most.items()) kinds[name].insert(kind_of(value));
    entry["fields"] = kinds;
    entry["samples"] = {filled(least), filled(most)};
  };
  (add(UiEvent(std::in_place_index<I>),
       UiEvent(full(std::get<I>(UiEvent(std::in_place_index<I>))))),
   ...);
  return out;
}

}  // namespace

int main() {
  std::cout << all_events(std::make_index_sequence<std::variant_size_v<UiEvent>>()).dump(2) << "\n";
}
