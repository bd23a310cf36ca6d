// The last clipboard exchange between the PC and a phone, in either direction.
// Thread safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feature_support.h"

namespace halcyra::features {

class ClipboardModel {
 public:
  static constexpr std::size_t kPreviewChars = 80;

  // kdeconnect.clipboard and kdeconnect.clipboard.connect from a phone.
  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body,
                 Clock::time_point now);
  // The PC's clipboard went to a phone.
  void record_sent(const std::string& device_id, const std::string& content, Clock::time_point now);

  // Told (device id, direction) after each exchange is recorded, outside the model's lock; set
  // before the first packet arrives.
  using ChangeHook = std::function<void(const std::string&, const std::string&)>;
  void set_on_change(ChangeHook hook) { on_change_ = std::move(hook); }

  Answer last_sync() const;  // the record, or null
  Answer clear();

 private:
  struct Sync {
    std::string direction;
    std::string device_id;
    std::string preview;
    std::string synced_at;
    std::int64_t at_ms = 0;
  };
  void record(std::string direction, const std::string& device_id, const std::string& content,
              Clock::time_point now);

  ChangeHook on_change_;
  mutable std::mutex mutex_;
  std::optional<Sync> last_;
};

}  // namespace halcyra::features
