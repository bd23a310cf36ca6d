// The icons of phones' notifications. A phone names an icon by the MD5 of its bytes
// (payloadHash) and attaches it only when the icon of that notification changed, so icons are
// kept on disk under that name, across restarts, bounded in size and number. An icon announced
// and not kept yet is fetched from the phone (TLS, the phone's pinned certificate only) and kept
// only when its bytes are a picture and match their name: one phone cannot put its picture
// under another's icon. io_context thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "core/packet_router.h"

namespace halcyra::features {

class NotificationIcons {
 public:
  // Icons phones send are small PNGs (tens of KiB at most); a contact's photo may be larger.
  static constexpr std::size_t kMaxIconBytes = 256 * 1024;
  // The oldest kept go first.
  static constexpr std::size_t kMaxIcons = 256;

  explicit NotificationIcons(std::filesystem::path dir);

  bool has(const std::string& name) const;
  // The kept icon's file, when there is one.
  std::optional<std::filesystem::path> file(const std::string& name) const;
  // Fetches the icon `packet` carries when it is wanted: named, not kept yet, not being fetched
  // and not too large. `kept` hears of it once it is kept.
  void on_packet(const core::IncomingPacket& packet, std::function<void(const std::string&)> kept);
  // For the page: {"icon": a data: URL}, or not_found.
  Answer data_url(const std::string& name) const;

 private:
  bool keep(const std::string& name, std::string_view bytes);
  void drop_oldest();

  std::filesystem::path dir_;
  std::set<std::string> fetching_;
};

}  // namespace halcyra::features
