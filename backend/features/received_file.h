// One file arriving from a phone: written where no name shows it and given its final name only
// when complete, under a name nobody has yet (numbered when taken). An aborted or destroyed one
// leaves nothing behind.
//
// An incomplete file must be told from a received one by something no phone can choose, not by
// its name (a phone picks the names). It is an anonymous file (O_TMPFILE) linked in by name when
// complete; a killed process leaves nothing, since the kernel frees an unlinked file. Where the
// file system has none (FAT, some network ones) it is a numbered file in a private folder of the
// download directory, which no received file can be (a phone names files, never folders, and
// no received file is given the folder's name).
//
// The disk is kept from filling up: a file that does not fit is refused before it is fetched,
// and one that would leave the disk nearly full stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halcyra::features {

// The private folder of the fallback.
inline constexpr const char* kIncomingFolder = ".halcyra-incoming";

// How much of a disk stays free: max(64 MiB, 1% of it), at most an eighth of it. 64 MiB is
// what the desktop needs to go on (logs, our store, other programs' caches) on any disk, 1%
// grows with the disk the way file systems' own reserves do, and the eighth lets a small one
// (a memory stick, a small tmpfs) still take files.
std::uint64_t kept_free(std::uint64_t disk_size);
// Why `needed` more bytes cannot be written to a disk of `disk_size` bytes with `available`
// free for us without going into what stays free; nothing when they fit.
std::optional<std::string> room_problem(std::uint64_t needed, std::uint64_t available,
                                        std::uint64_t disk_size);

class ReceivedFile {
 public:
  enum class Staging { anonymous, private_folder };

  // Creates `dir` when needed and the incomplete file in it; check ok(). `staging`: anonymous
  // falls back to the private folder where the file system cannot.
  ReceivedFile(const std::filesystem::path& dir, std::string name,
               Staging staging = Staging::anonymous);
  ~ReceivedFile();
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  Staging staging() const { return used_folder_ ? Staging::private_folder : Staging::anonymous; }

  // Why a file of `size` bytes cannot be received here (room_problem); nothing when it fits.
  std::optional<std::string> room_for(std::uint64_t size) const;
  // False (with error()) when the bytes could not be written or would leave the disk nearly
  // full.
  bool write(const char* data, std::size_t size);
  // Gives the file its name (the wished one, or the first free numbered one); the final path,
  // or nothing (with error()) when it could not be placed.
  std::optional<std::filesystem::path> commit();
  // Drops the incomplete file.
  void abort();

  // Removes what a process killed while receiving left in `dir`'s private folder (it cannot
  // clean up after itself). Call only while nothing receives into `dir`; returns how many.
  static std::size_t remove_leftovers(const std::filesystem::path& dir);

 private:
  bool place(const std::filesystem::path& target);
  void drop_private_folder();

  std::filesystem::path dir_, temp_;  // temp_: the private folder's file, if one is used
  std::string name_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t handed_to_disk_ = 0;  // written back ahead of commit()'s fsync
  std::string error_;
  bool used_folder_ = false;
};

}  // namespace halcyra::features
