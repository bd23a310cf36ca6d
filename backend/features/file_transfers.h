// File transfers between the PC and phones: the page starts sends by local path, the link
// reports progress and the end, and the page reads the most recent transfer.
// With a store, the list outlives the service: a transfer is written when it begins, changes
// status or name, and leaves the list; one the service was running when it stopped is loaded
// as failed.
// Thread safety: every member may be called from any thread; the link's callbacks included.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feature_support.h"
#include "phone_port.h"
#include "store/transfer_store.h"

namespace halcyra::features {

class FileTransfers : public std::enable_shared_from_this<FileTransfers> {
 public:
  static constexpr const char* kSharePacket = "kdeconnect.share.request";
  static constexpr std::size_t kHistoryLimit = 100;

  static constexpr const char* kStoppedReason = "Halcyra stopped during the transfer.";
  static constexpr const char* kUnpairedReason = "The phone was unpaired during the transfer.";
  // Progress is told at most this often per transfer; its start and end always.
  static constexpr std::int64_t kProgressToldEveryMs = 250;

  // Loads the stored list when `records` is given (the list is kept in memory only without).
  explicit FileTransfers(PhonePort& port, std::unique_ptr<store::TransferStore> records = nullptr);

  // Told (transfer id, device id, status) when a transfer begins, moves on or ends, outside the
  // list's lock; set before the first transfer.
  using ChangeHook =
      std::function<void(const std::string&, const std::string&, const std::string&)>;
  void set_on_change(ChangeHook hook) { on_change_ = std::move(hook); }

  // POST /files/send body: device_id, file_path.
  Answer send(const nlohmann::json& body);
  Answer cancel(const std::string& transfer_id);
  Answer last_transfer() const;
  Answer clear_history();

  // A phone started sending us a file; the link reports its progress under the returned id.
  std::string begin_incoming(const std::string& device_id, const std::string& file_name,
                             std::uint64_t total_bytes);
  void progress(const std::string& transfer_id, std::uint64_t bytes_done);
  // The name a received file finally got (numbered when the wished one was taken).
  void rename(const std::string& transfer_id, const std::string& file_name);
  void finish(const std::string& transfer_id, bool delivered, const std::string& error);
  // Ends every running transfer of the device, both ways, as failed for `reason`: the link
  // closes their connections and a file being received is dropped. Returns how many.
  std::size_t end_device(const std::string& device_id, const std::string& reason);

 private:
  struct Transfer {
    std::string id;
    std::string device_id;
    std::string direction;
    std::string status;
    std::string file_name;
    std::string error;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    std::string synced_at;
    std::int64_t sequence = 0;
    std::int64_t told_ms = 0;  // when its progress was last told
  };
  static nlohmann::json to_json(const Transfer& t);
  Transfer* find(const std::string& id);
  void trim_history();
  // A random id ending in the low bits of the transfer's `sequence`, unlike any in the list.
  std::string new_id(std::int64_t sequence);
  // Adds a new transfer (with its id and place in the order) to the list and the store.
  void add(Transfer& t);
  // Store writes; a failing store is logged and the list in memory goes on.
  void save(const Transfer& t);
  void forget(const std::vector<std::string>& ids);
  void tell(const Transfer& t) const {
    if (on_change_) on_change_(t.id, t.device_id, t.status);
  }

  PhonePort& port_;
  ChangeHook on_change_;
  std::unique_ptr<store::TransferStore> records_;
  mutable std::mutex mutex_;
  std::deque<Transfer> transfers_;  // newest first
  // The newest transfer's place in the order, stored ones included: it goes on from the store
  // after a restart, and new ids are made from it.
  std::int64_t sequence_ = 0;
};

}  // namespace halcyra::features
