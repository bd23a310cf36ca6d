/*
 * Plays the phone's side of notification sharing: commands change what the phone shows and push it
 * to the desktop, and the desktop's packets come out as event lines. Both directions meet in
 * posted_, which holds the last body of each id so that a request can replay it. A body is stored
 * before it is sent, so one posted while unconnected is still there for a later request. The
 * caller's error text must be empty on entry, since its being empty after parsing is what counts
 * as success.
 */
#include "phone_notifications.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>

namespace halcyra::phone {

namespace {
constexpr const char* kNotification = "kdeconnect.notification";
// Within what a packet line may be.
constexpr std::size_t kMaxGrown = 24u << 20;

std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}
}  // namespace

std::vector<std::string> PhoneNotifications::incoming() const {
  return {"kdeconnect.notification.request", "kdeconnect.notification.reply",
          "kdeconnect.notification.action"};
}

std::vector<std::string> PhoneNotifications::outgoing() const { return {kNotification}; }

bool PhoneNotifications::on_packet(const std::string& type, const nlohmann::json& body) {
  if (type == "kdeconnect.notification.request") {
    if (body.value("request", false)) {
      // Those already showing are sent again, marked as not new.
      for (auto [id, n] : posted_) {
        // The loop variable is a copy, so the mark goes into the packet only and posted_ keeps the
        // body as it was posted.
        n["silent"] = true;
        link_.send(kNotification, n);
      }
    } else if (body.contains("cancel") && body["cancel"].is_string()) {
      std::string id = body["cancel"];
      // Only the body is forgotten here; icon_sent_ keeps its entry, so the same id posted again
      // with the same picture goes out without a payload.
      posted_.erase(id);
      link_.emit("notification-dismissed " + id);
    }
    return true;
  }
  if (type == "kdeconnect.notification.reply") {
    link_.emit("notification-reply " + body.value("requestReplyId", std::string{}) + " " +
               body.value("message", std::string{}));
    return true;
  }
  if (type == "kdeconnect.notification.action") {
    link_.emit("notification-action " + body.value("key", std::string{}) + " " +
               body.value("action", std::string{}));
    return true;
  }
  return false;
}

void PhoneNotifications::post(nlohmann::json body, std::string& error) {
  if (!body.contains("id") || !body["id"].is_string()) {
    error = "the notification needs a string \"id\"";
    return;
  }
  posted_[body["id"]] = body;
  if (!link_.send(kNotification, body)) error = "not connected";
}

bool PhoneNotifications::command(const std::vector<std::string>& words, const std::string& rest,
                                 std::string& error) {
  if (words[0] == "notify") {
    nlohmann::json body = json_argument(rest, error);
    if (error.empty()) post(std::move(body), error);
    return true;
  }
  if (words[0] == "notify-grown" && words.size() >= 3) {
    std::size_t bytes = 0;
    // from_chars stops at the first non-digit without an error, so `end` is compared too: "12x" is
    // refused. The limit is checked before anything is reserved.
    auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), bytes);
    if (ec != std::errc() || end != words[1].data() + words[1].size() || bytes > kMaxGrown) {
      error = "BYTES must be a number up to " + std::to_string(kMaxGrown);
      return true;
    }
    // The JSON is cut from `rest` after its first space, not put together from `words`, so the
    // spaces inside it survive.
    nlohmann::json body = json_argument(rest.substr(rest.find(' ') + 1), error);
    if (!error.empty()) return true;
    // Whole copies of each text, so that no character is split.
    for (auto& [key, value] : body.items()) {
      // The id must stay as it is because posted_ is keyed by it, and an empty text would never
      // grow, so the loop below would not end.
      if (key == "id" || !value.is_string() || value.get_ref<const std::string&>().empty())
        continue;
      // A copy, as `text` is this same string and grows while being appended to. With BYTES 10,
      // "abc" passes through 6 and 9 to 12 bytes.
      const std::string piece = value;
      auto& text = value.get_ref<std::string&>();
      text.reserve(bytes + piece.size());
      while (text.size() < bytes) text += piece;
    }
    post(std::move(body), error);
    return true;
  }
  if (words[0] == "notify-icon" && words.size() >= 3) {
    std::ifstream in(words[1], std::ios::binary);
    std::string icon((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that did not open has its fail bit set without eof, which is caught here. The
    // iterators read the buffer directly, so an empty file passes as an empty icon.
    if (!in.good() && !in.eof()) {
      error = "cannot read " + words[1];
      return true;
    }
    nlohmann::json body = json_argument(rest.substr(rest.find(' ') + 1), error);
    if (!error.empty()) return true;
    if (!body.contains("id") || !body["id"].is_string()) {
      error = "the notification needs a string \"id\"";
      return true;
    }
    const std::string id = body["id"];
    // A given payloadHash is kept: a phone gone bad may name an icon wrongly.
    if (!body.contains("payloadHash")) body["payloadHash"] = md5_hex(icon);
    posted_[id] = body;
    // The name in the body decides, not the bytes: a given payloadHash equal to the last one sends
    // no picture. A new id gets an empty entry from this lookup.
    if (icon_sent_[id] == body["payloadHash"]) {
      if (!link_.send(kNotification, body)) error = "not connected";
      return true;
    }
    icon_sent_[id] = body["payloadHash"];
    if (!link_.send_payload(
            kNotification, body, std::move(icon), [emit = link_.emit, id](bool fetched) {
              emit("notification-icon " + id + (fetched ? " fetched" : " not-fetched"));
            }))
      error = "not connected";
    return true;
  }
  if (words[0] == "cancel-notification" && words.size() == 2) {
    posted_.erase(words[1]);
    // With the icon's name gone too, the same picture is attached again if this id comes back.
    icon_sent_.erase(words[1]);
    if (!link_.send(kNotification, {{"id", words[1]}, {"isCancel", true}})) error = "not connected";
    return true;
  }
  return false;
}

}  // namespace halcyra::phone
