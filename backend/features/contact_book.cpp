#include "contact_book.h"

#include <algorithm>
#include <cctype>

#include "common/utf8.h"

namespace halcyra::features {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// vCard text values escape ",", ";", "\" and newlines with a backslash.
std::string unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char next = value[++i];
      out += (next == 'n' || next == 'N') ? ' ' : next;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Lines of a vCard with folded continuations (a line break then a space or tab) joined.
std::vector<std::string> unfolded_lines(const std::string& card) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < card.size()) {
    std::size_t end = card.find('\n', pos);
    std::string line = card.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
      lines.back() += line.substr(1);
    else
      lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

}  // namespace

std::string ContactBook::number_key(const std::string& address) {
  std::string digits;
  for (char c : address)
    if (c >= '0' && c <= '9') digits += c;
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
    std::string name;
    std::vector<std::string> numbers;
    for (const std::string& line : unfolded_lines(card.get_ref<const std::string&>())) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string property = upper(line.substr(0, std::min(colon, line.find(';'))));
      if (auto dot = property.rfind('.'); dot != std::string::npos) property.erase(0, dot + 1);
      std::string value = unescape(line.substr(colon + 1));
      if (property == "FN") name = utf8_prefix(value, kMaxNameChars);
      if (property == "TEL") numbers.push_back(value);
    }
    if (name.empty()) continue;
    for (const auto& number : numbers) {
      std::string key = number_key(number);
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

void ContactBook::forget(const std::string& device_id) { names_.erase(device_id); }

}  // namespace halcyra::features
