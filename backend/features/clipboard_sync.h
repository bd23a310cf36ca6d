// The clipboard both ways between the PC and its phones. A phone's clip (kdeconnect.clipboard,
// or kdeconnect.clipboard.connect when newer than ours) is put on the PC's clipboard; text the
// user copies on the PC goes to every connected phone that takes it; a phone that links is
// sent our current clip with its time (kdeconnect.clipboard.connect). Text we have just put on
// the clipboard is not sent back. ClipboardModel keeps the last exchange for the page.
//
// io_context thread only; the PC clipboard's own thread posts here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "clipboard_model.h"
#include "pc/pc_clipboard.h"
#include "phone_port.h"

namespace halcyra::features {

class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
 public:
  static constexpr const char* kClipboard = "kdeconnect.clipboard";
  static constexpr const char* kConnect = "kdeconnect.clipboard.connect";

  ClipboardSync(boost::asio::any_io_executor io, PhonePort& port, ClipboardModel& model);
  // Opens the PC clipboard (logs why when there is none).
  void start();

  void on_phone_packet(const std::string& device_id, const std::string& type,
                       const nlohmann::json& body);
  void on_connected(const std::string& device_id);
  // Text a phone shared: onto the PC clipboard.
  void on_shared_text(const std::string& device_id, const std::string& text);

 private:
  void pc_changed(const std::string& text);
  void put_on_pc(const std::string& device_id, const std::string& text);

  boost::asio::any_io_executor io_;
  PhonePort& port_;
  ClipboardModel& model_;
  std::unique_ptr<pc::PcClipboard> pc_;
  std::string current_;
  std::int64_t changed_ms_ = 0;  // when current_ appeared; 0 = unknown
};

}  // namespace halcyra::features
