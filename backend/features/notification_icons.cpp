/*
 * Fetches the icons that notification packets announce, stores them on disk and hands them to the
 * page as data URLs. A packet passes through on_packet, which starts a payload fetch over the LAN
 * link; when the fetch completes, keep checks the bytes, writes the file and lets drop_oldest trim
 * the directory. The set fetching_ holds the names under way, so one icon is not fetched twice at
 * the same time. Each lookup goes through file, which checks the name before it becomes part of a
 * path.
 */
#include "notification_icons.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "common/log.h"
#include "common/packet_fields.h"
#include "core/lan_phone_link.h"
#include "notifications_model.h"
#include "picture_data.h"

namespace halcyra::features {

namespace fs = std::filesystem;

namespace {

// The digits are lower-case, as is_icon_name demands, so the result can be compared directly with
// an icon's name. MD5's 16 bytes give 32 digits. A failed digest gives an empty string, which
// equals no valid name.
std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

NotificationIcons::NotificationIcons(fs::path dir) : dir_(std::move(dir)) {}

std::optional<fs::path> NotificationIcons::file(const std::string& name) const {
  if (!NotificationsModel::is_icon_name(name)) return std::nullopt;
  fs::path path = dir_ / (name + ".icon");
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link under an icon's name counts as no
  // icon. A missing file ends here as well.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  return path;
}

bool NotificationIcons::has(const std::string& name) const { return file(name).has_value(); }

void NotificationIcons::on_packet(const core::IncomingPacket& packet,
                                  std::function<void(const std::string&)> kept) {
  auto name = NotificationsModel::icon_name_in(packet.body);
  // When the icon is already kept or on its way, `kept` is not called for this packet.
  if (!name || has(*name) || fetching_.count(*name)) return;
  if (!packet.payload_size || *packet.payload_size == 0) return;
  const std::int64_t announced = *packet.payload_size;  // -1: until the phone closes
  if (announced > static_cast<std::int64_t>(kMaxIconBytes)) {
    log::warning("notifications", packet.device_id, " offered an icon of ", announced,
                 " bytes; more than is kept");
    return;
  }
  auto* lan = dynamic_cast<core::LanPhoneLink*>(&packet.link);
  const std::int64_t port =
      packet.payload_transfer_info
          ? PacketFields(*packet.payload_transfer_info).integer("port").value_or(0)
          : 0;
  // Only a LAN link can fetch a payload; the cast gives null for any other kind. A missing port
  // reads as 0 and is refused here.
  if (!lan || port <= 0 || port > 65535) return;

  std::optional<std::uint64_t> size;
  if (announced > 0) size = static_cast<std::uint64_t>(announced);
  // Both callbacks share this buffer, which has to live on after on_packet returns.
  auto bytes = std::make_shared<std::string>();
  link::PayloadFetchOptions options;
  options.stall_timeout = std::chrono::seconds(10);
  // The name is entered before the fetch starts and leaves again on either path: in the completion
  // callback, or below when no fetch could be started.
  fetching_.insert(*name);
  auto fetch = lan->fetch_payload(
      static_cast<int>(port), size,
      [bytes](const char* data, std::size_t n) {
        // The limit is checked again on each chunk, because a payload announced as -1 has no size
        // to refuse beforehand.
        if (bytes->size() + n > kMaxIconBytes) return false;
        bytes->append(data, n);
        return true;
      },
      nullptr,
      [this, device = packet.device_id, name = *name, bytes,
       kept = std::move(kept)](const link::PayloadResult& r) {
        fetching_.erase(name);
        if (r.status != link::PayloadResult::Status::done) {
          log::warning("notifications", "an icon from ", device, " failed: ", r.error);
          return;
        }
        if (!keep(name, *bytes)) {
          log::warning("notifications", "an icon from ", device,
                       " is not a picture matching its name; not kept");
          return;
        }
        if (kept) kept(name);
      },
      options);
  if (!fetch) fetching_.erase(*name);
}

bool NotificationIcons::keep(const std::string& name, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxIconBytes || !picture_type(bytes) ||
      md5_hex(bytes) != name)
    return false;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  fs::permissions(dir_, fs::perms::owner_all, ec);
  // Written aside and renamed, so a reader never sees half an icon.
  const fs::path partial = dir_ / (name + ".partial");
  {
    // The inner block closes the stream, and so flushes it, before the file is renamed.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) {
      fs::remove(partial, ec);
      log::warning("notifications", "cannot keep an icon in ", dir_.string());
      return false;
    }
  }
  fs::rename(partial, dir_ / (name + ".icon"), ec);
  if (ec) {
    fs::remove(partial, ec);
    return false;
  }
  drop_oldest();
  return true;
}

// Age is the file's modification time, with the path deciding between equal times. Files still
// named ".partial" are not counted.
void NotificationIcons::drop_oldest() {
  std::vector<std::pair<fs::file_time_type, fs::path>> icons;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (entry.path().extension() != ".icon") continue;
    icons.emplace_back(entry.last_write_time(ec), entry.path());
  }
  if (icons.size() <= kMaxIcons) return;
  std::sort(icons.begin(), icons.end());
  // With 258 icons and a limit of 256, i takes the values 0 and 1, so the two oldest go.
  for (std::size_t i = 0; i + kMaxIcons < icons.size(); ++i) fs::remove(icons[i].second, ec);
}

Answer NotificationIcons::data_url(const std::string& name) const {
  auto path = file(name);
  // The name is still unchecked here and may be of any length, so the message quotes at most 64
  // bytes of it.
  if (!path) return core::not_found("No icon " + name.substr(0, 64) + ".");
  std::ifstream in(*path, std::ios::binary);
  // One byte beyond the limit is read so that a file that is too large shows up as too large, not
  // as a picture cut at the limit.
  std::string bytes(kMaxIconBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  auto url = picture_data_url(bytes, kMaxIconBytes);
  if (!url) return core::not_found("No icon " + name + ".");
  return Answer::ok({{"icon", *url}});
}

}  // namespace halcyra::features
