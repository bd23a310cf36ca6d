// Which devices we trust and which we refuse, kept in the SQLite store: one row per paired
// device with everything its trust rests on (its pinned certificate and the protocol version it
// paired with), and the ids the user blocked.
//
// Only the device registry reads and writes it, once at start and on every change; nobody else
// asks it anything at run time. Use on the service's io_context thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "store/database.h"

namespace halcyra::store {

struct TrustedDevice {
  std::string id;
  std::string device_name;
  std::string device_type;  // empty when not known (paired before types were kept)
  // PEM of the certificate pinned at pairing; empty for links that have none (test links).
  std::string certificate;
  int protocol_version = 0;    // 0 when not known
  std::int64_t paired_at = 0;  // unix seconds
};

class TrustStore {
 public:
  // Creates the tables, or brings those of earlier versions up to date.
  explicit TrustStore(Database& db);

  // Paired devices, oldest pairing first.
  std::vector<TrustedDevice> trusted();
  std::set<std::string> blocked();

  // Adds or replaces a pairing (a re-pairing keeps the first paired_at) and unblocks the id.
  void put(const TrustedDevice& device);
  void remove(const std::string& id);
  void rename(const std::string& id, const std::string& device_name);
  void block(const std::string& id);

  // Reads the JSON trust file earlier versions kept beside their keys (protocol versions and
  // device types of paired devices) into the table, then removes it. Entries for devices the
  // table does not list as paired are not taken: the table was the authority on pairing then too.
  // An unreadable file is kept aside as <file>.broken. Nothing happens when there is no file.
  // Throws DatabaseError (and keeps the file) when the table cannot be written.
  void migrate_file(const std::filesystem::path& file);

 private:
  Database& db_;
};

}  // namespace halcyra::store
