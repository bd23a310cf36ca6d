// Contact names from a phone's address book, to name text conversations. The phone shares its
// contacts as vCards in two steps: the ids it has, then the cards for the ids asked for. The
// cards are asked for a page of ids at a time, the next page once the phone answered, so no
// answer grows past what the link takes in one line however large the address book.
// Not thread-safe: its owner locks.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra::features {

class ContactBook {
 public:
  static constexpr const char* kAskIdsPacket = "kdeconnect.contacts.request_all_uids_timestamps";
  static constexpr const char* kAskCardsPacket = "kdeconnect.contacts.request_vcards_by_uid";
  static constexpr const char* kIdsPacket = "kdeconnect.contacts.response_uids_timestamps";
  static constexpr const char* kCardsPacket = "kdeconnect.contacts.response_vcards";
  static constexpr std::size_t kNumbersPerPhone = 20000;
  // Names are cut to this many characters (with "…"): a card may be megabytes.
  static constexpr std::size_t kMaxNameChars = 256;
  static constexpr std::size_t kIdsPerRequest = 50;

  // The contact ids a kIdsPacket body lists ("uids", or its members), at most kNumbersPerPhone.
  static std::vector<std::string> ids_of(const nlohmann::json& body);
  // Takes the names and numbers of the vCards in a kCardsPacket body.
  void add_cards(const std::string& device_id, const nlohmann::json& body);
  std::optional<std::string> name_for(const std::string& device_id,
                                      const std::string& address) const;
  void forget(const std::string& device_id);

  // The ids whose cards are still to be asked for (replacing any from an earlier listing),
  // and the next page of them (at most kIdsPerRequest; empty once all were asked for).
  void set_unasked(const std::string& device_id, std::vector<std::string> ids);
  std::vector<std::string> next_page(const std::string& device_id);

  // The key two spellings of one number share: its digits, of which the last ten, so
  // "+49 151 2345678" and "0151 2345678" meet.
  static std::string number_key(const std::string& address);

 private:
  std::map<std::string, std::map<std::string, std::string>> names_;  // device -> key -> name
  std::map<std::string, std::vector<std::string>> unasked_;  // device -> ids, last one first
};

}  // namespace halcyra::features
