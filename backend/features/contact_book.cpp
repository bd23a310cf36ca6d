/*
 * Keeps, for each phone, a map from shortened phone number to contact name, filled from the
 * phone's vCards and read by name_for. The ids listed by ids_of are stored with set_unasked and
 * handed out by next_page in slices of kIdsPerRequest, and the cards that come back go into
 * add_cards. The maps have no lock of their own.
 */
#include "contact_book.h"

#include <algorithm>

#include "common/utf8.h"
#include "vcard.h"

namespace halcyra::features {

std::string ContactBook::number_key(const std::string& address) {
  std::string digits;
  for (char c : address)
    if (c >= '0' && c <= '9') digits += c;
  // "+49 151 2345678" has twelve digits and loses its first two, leaving 1512345678; shorter
  // numbers stay whole. Text without digits gives an empty key, which add_cards does not store.
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  return digits;
}

std::vector<std::string> ContactBook::ids_of(const nlohmann::json& body) {
  std::vector<std::string> ids;
  if (!body.is_object()) return ids;
  auto take = [&](const std::string& id) {
    if (!id.empty() && ids.size() < kNumbersPerPhone) ids.push_back(id);
  };
  auto list = body.find("uids");
  if (list != body.end() && list->is_array()) {
    for (const auto& id : *list) {
      if (id.is_string()) take(id.get<std::string>());
      if (id.is_number_integer()) take(std::to_string(id.get<std::int64_t>()));
    }
  } else {
    for (const auto& [key, value] : body.items()) take(key);
  }
  return ids;
}

void ContactBook::add_cards(const std::string& device_id, const nlohmann::json& body) {
  if (!body.is_object()) return;
  auto& names = names_[device_id];
  for (const auto& [uid, card] : body.items()) {
    if (uid == "uids" || !card.is_string()) continue;
    auto [full_name, numbers] = read_vcard(card.get_ref<const std::string&>());
    std::string name = utf8_prefix(full_name, kMaxNameChars);
    if (name.empty()) continue;
    for (const auto& number : numbers) {
      std::string key = number_key(number);
      // A full map takes no new numbers, but numbers already in it can still be renamed. When two
      // cards share a number, the later one names it.
      if (key.empty() || (names.size() >= kNumbersPerPhone && !names.count(key))) continue;
      names[key] = name;
    }
  }
}

std::optional<std::string> ContactBook::name_for(const std::string& device_id,
                                                 const std::string& address) const {
  auto phone = names_.find(device_id);
  if (phone == names_.end()) return std::nullopt;
  auto it = phone->second.find(number_key(address));
  if (it == phone->second.end()) return std::nullopt;
  return it->second;
}

void ContactBook::forget(const std::string& device_id) {
  names_.erase(device_id);
  unasked_.erase(device_id);
}

void ContactBook::set_unasked(const std::string& device_id, std::vector<std::string> ids) {
  // Asked from the last id back, so the page is taken off the end.
  std::reverse(ids.begin(), ids.end());
  unasked_[device_id] = std::move(ids);
}

std::vector<std::string> ContactBook::next_page(const std::string& device_id) {
  auto it = unasked_.find(device_id);
  if (it == unasked_.end()) return {};
  std::vector<std::string> page;
  auto& ids = it->second;
  while (!ids.empty() && page.size() < kIdsPerRequest) {
    page.push_back(std::move(ids.back()));
    ids.pop_back();
  }
  // A used-up listing is erased, so the next call finds no entry and returns an empty page.
  if (ids.empty()) unasked_.erase(it);
  return page;
}

}  // namespace halcyra::features
