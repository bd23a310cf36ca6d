/*
 * Lists the phones whose screen can be mirrored and starts a mirror on one of them. The list joins
 * the paired phones, asked for on each call, with the adb devices last read, which a background
 * run of adb replaces when it ends. The id's prefix decides the path in start(): an adb source is
 * created and started at once, while a paired phone is only sent a request and its stream comes
 * later.
 */
#include "screen_sources.h"

#include <memory>

#include "adb_screen_source.h"
#include "core/child_program.h"

namespace halcyra::features {

namespace asio = boost::asio;

ScreenSources::ScreenSources(asio::io_context& io, ScreenModel& model, PhonePort& port)
    : io_(io), model_(model), port_(port) {}

nlohmann::json ScreenSources::list() {
  // The age counts from the end of the last read: one that ended at 10 s still serves a call at
  // 11.5 s, while a call at 12.5 s starts another and normally answers with the old list.
  if (!adb_reading_ && std::chrono::steady_clock::now() - adb_read_ > std::chrono::seconds(2))
    refresh_adb();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& phone : port_.phones()) {
    // Only phones that told us they take the extension's requests.
    if (phone.incoming_capabilities.empty() && !phone.accepts_fn) continue;
    if (!phone.accepts(ScreenModel::kRequestPacket)) continue;
    out.push_back({{"id", phone.id},
                   {"device_name", phone_label(phone)},
                   {"source", "extension"},
                   {"connected", phone.connected},
                   {"state", phone.connected ? "device" : "offline"}});
  }
  for (const auto& d : adb_devices_) {
    out.push_back({{"id", kAdbPrefix + d.serial},
                   {"device_name", d.model.empty() ? d.serial : d.model},
                   {"source", "adb"},
                   {"connected", d.state == "device"},
                   {"state", d.state}});
  }
  return out;
}

void ScreenSources::refresh_adb() {
  std::string error;
  auto program = core::ChildProgram::start(io_, {"adb", "devices", "-l"}, error);
  if (!program) {
    adb_error_ = error;
    adb_devices_.clear();
    // A failed start is stamped too, so a missing adb is not tried again on every call.
    adb_read_ = std::chrono::steady_clock::now();
    return;
  }
  adb_reading_ = true;
  boost::system::error_code ignored;
  program->input().close(ignored);
  program->errors().close(ignored);
  auto text = std::make_shared<std::string>();
  core::read_pipe(
      program, program->output(),
      [text](std::string_view data) {
        // Appending comes before the check, so the text can pass 262144 bytes by part of the last
        // chunk.
        text->append(data);
        return text->size() < (256u << 10);
      },
      [this, text] {
        adb_devices_ = parse_adb_devices(*text);
        adb_read_ = std::chrono::steady_clock::now();
        adb_reading_ = false;
      });
  program->when_exited([](int) {});
}

Answer ScreenSources::start(const std::string& id) {
  if (id.starts_with(kAdbPrefix)) {
    std::string serial = id.substr(std::string_view(kAdbPrefix).size());
    if (!valid_adb_serial(serial)) return core::bad_input("Not an adb serial: " + serial);
    std::string name = serial;
    // The list only supplies a nicer name; a serial missing from it is still tried.
    for (const auto& d : adb_devices_)
      if (d.serial == serial && !d.model.empty()) name = d.model;
    auto source = std::make_shared<AdbScreenSource>(io_, model_, serial);
    source->start(model_.begin(source, id, name));
    return model_.state();
  }
  auto phone = usable_phone(port_, id, ScreenModel::kRequestPacket, "screen sharing");
  if (auto* a = std::get_if<Answer>(&phone)) return *a;
  // The phone's app asks its user and then announces the stream: that announcement is expected.
  model_.asked(id);
  if (!port_.send_packet(id, ScreenModel::kRequestPacket, {{"start", true}}))
    return core::conflict(phone_label(std::get<PhoneInfo>(phone)) + " is not connected.");
  return model_.state();
}

}  // namespace halcyra::features
