// Files, shares and the first sync between the real backend and the phone simulator over the
// real TLS link and payload connections on loopback.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A file of `size` bytes of a known pattern.
void write_pattern(const fs::path& path, std::size_t size) {
  std::string data(size, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual block sizes. A lost or
  // doubled block of 4096 bytes shifts it by 4096 % 251 = 80 places, so comparing the contents
  // reveals it.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 % 251);
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before anyone is asked to send it.
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes packet text usable inside the patterns given to expect(): "{}" becomes "\{\}", where bare
// braces would be taken as a repeat count.
std::string regex_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Polls every 50 ms, so the condition runs many times and must bear repeating; several callers
// also use it to keep the last value seen. The steady clock keeps the deadline right when the
// system time is changed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Sorted, since a directory is listed in no particular order. Hidden files are included, and a
// directory that cannot be opened gives an empty list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A product backend (payloads on any free port) with one paired simulator.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // The assertions in here only leave this function, but gtest skips the test body after a fatal
  // failure in SetUp, so no test runs on a half-built fixture.
  void start(std::map<std::string, std::string> env) {
    env["HALCYRA_PAYLOAD_PORT"] = "0";
    backend_ = std::make_unique<BackendProcess>(env, fs::path{}, Program::product);
    // The event stream has to be open before pairing, because pair_phone works with it.
    events_ = backend_->websocket("/ui/events");
    ASSERT_TRUE(events_->open);
    phone_ = std::make_unique<PhoneProcess>(std::vector<std::string>{"--name", "Sim"});
    ASSERT_TRUE(pair_phone(*backend_, *events_, *phone_));
    // Source files live beside the download directory and not in it, so that a listing of the
    // downloads shows received files only.
    work_ = backend_->config_home().parent_path() / "work";
    fs::create_directories(work_);
  }

  // Null as long as there has been no transfer.
  json last_transfer() { return backend_->get("/files/last-transfer").json(); }

  // Waits until the newest transfer is no longer pending.
  json finished_transfer() {
    json t;
    // On timeout the last state seen is returned, so callers check the status themselves. A
    // transfer that ended earlier satisfies this at once; tests with several transfers therefore
    // also compare the id or the file name.
    eventually([&] {
      t = last_transfer();
      return t.is_object() && t["status"] != "pending";
    });
    return t;
  }

  HttpResult send_file(const fs::path& path) {
    return backend_->post("/files/send", {{"device_id", phone_->id()}, {"file_path", path}});
  }

  fs::path downloads() { return backend_->config_home().parent_path() / "downloads"; }
  fs::path phone_received() { return phone_->state_dir() / "received"; }

  // Members are destroyed in reverse order: the phone and the event stream go before the backend
  // they are connected to.
  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<WsClient> events_;
  std::unique_ptr<PhoneProcess> phone_;
  fs::path work_;
};

TEST_F(Exchange, FirstSyncAfterPairingAndAfterEveryReconnect) {
  const std::vector<std::string> asked = {"kdeconnect.notification.request {\"request\":true}",
                                          "kdeconnect.sms.request_conversations {}",
                                          "kdeconnect.mpris.request {\"requestPlayerList\":true}",
                                          "kdeconnect.battery.request {\"request\":true}"};
  for (const auto& packet : asked) {
    EXPECT_TRUE(phone_->expect("^event packet " + regex_escaped(packet))) << packet << "\n"
                                                                          << phone_->output();
  }
  // The phone needs the port to link again by itself; no second pairing takes place, yet the same
  // four requests must arrive.
  int port = backend_->get("/pairing/qr-payload").json()["tcp_port"];
  phone_->run("disconnect");
  phone_->run("connect 127.0.0.1 " + std::to_string(port));
  ASSERT_TRUE(phone_->expect("^event paired "));
  for (const auto& packet : asked) {
    EXPECT_TRUE(phone_->expect("^event packet " + regex_escaped(packet))) << packet << "\n"
                                                                          << phone_->output();
  }
}

TEST_F(Exchange, FileToThePhoneWithProgressSeenMidWay) {
  const std::size_t size = 6 * 1024 * 1024;
  write_pattern(work_ / "big.bin", size);
  phone_->run("receive rate=3000000");  // about two seconds on the wire
  auto res = send_file(work_ / "big.bin");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.json()["status"], "pending");
  EXPECT_EQ(res.json()["total_bytes"], size);
  // 6291456 bytes at 3000000 a second take about 2.1 s, which gives some 40 polls between the
  // first and the last byte. Both bounds are strict, so neither the start nor the end passes for
  // progress.
  bool mid_way = eventually([&] {
    auto t = last_transfer();
    std::uint64_t done = t["bytes_transferred"];
    return t["status"] == "pending" && done > 0 && done < size;
  });
  EXPECT_TRUE(mid_way) << last_transfer().dump();
  auto t = finished_transfer();
  EXPECT_EQ(t["status"], "delivered") << t.dump();
  EXPECT_EQ(t["bytes_transferred"], size);
  EXPECT_EQ(t["direction"], "sent");
  ASSERT_TRUE(phone_->expect("^event received-file big.bin " + std::to_string(size)))
      << phone_->output();
  EXPECT_EQ(read_all(phone_received() / "big.bin"), read_all(work_ / "big.bin"));
}

TEST_F(Exchange, CancelMidWayClosesThePayloadConnection) {
  // At 1000000 bytes a second this would take over 8 s, which leaves ample time to cancel while
  // data is flowing.
  const std::size_t size = 8 * 1024 * 1024;
  write_pattern(work_ / "cancel.bin", size);
  phone_->run("receive rate=1000000");
  auto res = send_file(work_ / "cancel.bin");
  ASSERT_EQ(res.status, 200u) << res.body;
  std::string id = res.json()["transfer_id"];
  // Waiting for the first bytes makes sure that the cancel meets an open payload connection and
  // not merely an offer.
  ASSERT_TRUE(eventually([&] { return last_transfer()["bytes_transferred"] > 0; }));
  auto cancelled = backend_->post("/files/cancel/" + id);
  ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
  EXPECT_EQ(cancelled.json()["status"], "cancelled");
  // The phone sees its connection end before the whole file came.
  EXPECT_TRUE(phone_->expect("^event receive-failed cancel.bin closed after")) << phone_->output();
  auto t = last_transfer();
  EXPECT_EQ(t["status"], "cancelled");
  EXPECT_LT(t["bytes_transferred"].get<std::uint64_t>(), size);
  // A transfer that has already ended cannot be cancelled again, which is a conflict and not an
  // unknown id.
  EXPECT_EQ(backend_->post("/files/cancel/" + id).status, 409u);
}

TEST_F(Exchange, RefusedUpFrontWithAClearDetail) {
  fs::create_directories(work_ / "a-directory");
  write_pattern(work_ / "secret.bin", 10);
  ::chmod((work_ / "secret.bin").c_str(), 0);
  struct Case {
    fs::path path;
    std::string detail;
  };
  std::vector<Case> cases = {{work_ / "missing.bin", "File not found"},
                             {work_ / "a-directory", "is a directory"},
                             {"relative/path.txt", "must be absolute"}};
  // Root can read a file whatever its mode bits say, so this case only holds for other users.
  if (::geteuid() != 0) cases.push_back({work_ / "secret.bin", "not readable"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = send_file(c.path);
    EXPECT_EQ(res.status, 400u) << res.body;
    EXPECT_NE(res.json()["detail"].get<std::string>().find(c.detail), std::string::npos)
        << res.body;
  }
  // A refused request leaves no trace: it does not even count as a failed transfer.
  EXPECT_TRUE(last_transfer().is_null());
}

class ExchangeSlowWindow : public Exchange {
 protected:
  // Replaces the base SetUp instead of adding to it, so only the one backend with the short wait
  // is started.
  void SetUp() override { start({{"HALCYRA_PAYLOAD_WAIT_MS", "1500"}}); }
};

TEST_F(ExchangeSlowWindow, APhoneThatNeverFetchesFailsTheTransferWithAReason) {
  write_pattern(work_ / "never.bin", 1000);
  phone_->run("receive never");
  ASSERT_EQ(send_file(work_ / "never.bin").status, 200u);
  EXPECT_TRUE(phone_->expect("^event share-offered never.bin 1000"));
  auto t = finished_transfer();
  EXPECT_EQ(t["status"], "failed");
  // The wait of 1500 ms appears as 2 s in the message, which is given in whole seconds.
  EXPECT_NE(t["error"].get<std::string>().find("did not fetch it within 2 s"), std::string::npos)
      << t.dump();
  EXPECT_EQ(t["bytes_transferred"], 0);
}

TEST_F(Exchange, FilesFromThePhoneGetSafeFreeNames) {
  write_pattern(work_ / "payload.bin", 300 * 1024);
  // A file the user already has; it must keep its content while the phone's file of the same name
  // moves to "taken (1).txt".
  std::ofstream(downloads() / "taken.txt") << "mine";
  struct Case {
    std::string shared_as, saved_as;
  };
  // Only the last part of a path is kept, so "../../.bashrc" becomes ".bashrc" inside the download
  // directory, and an empty name gets a fixed one.
  for (const Case& c :
       {Case{"photo.jpg", "photo.jpg"}, Case{"../../.bashrc", ".bashrc"}, Case{"a/b", "b"},
        Case{"taken.txt", "taken (1).txt"}, Case{"", "received-file"}}) {
    SCOPED_TRACE(c.shared_as);
    phone_->run("share-file " + (work_ / "payload.bin").string() + " name=" + c.shared_as);
    json t;
    // The file name tells this transfer from the one before, which stays the newest until the
    // phone's next file shows up. That works because no two cases are saved under the same name.
    ASSERT_TRUE(eventually([&] {
      t = last_transfer();
      return t.is_object() && t["direction"] == "received" && t["file_name"] == c.saved_as &&
             t["status"] != "pending";
    })) << last_transfer().dump();
    EXPECT_EQ(t["status"], "delivered") << t.dump();
    EXPECT_EQ(t["bytes_transferred"], 300 * 1024);
    EXPECT_EQ(read_all(downloads() / c.saved_as), read_all(work_ / "payload.bin"));
    EXPECT_TRUE(phone_->expect("^event share-sent "));
  }
  EXPECT_EQ(read_all(downloads() / "taken.txt"), "mine");
  EXPECT_FALSE(fs::exists(backend_->config_home().parent_path() / "home" / ".bashrc"));
  // The full list also proves that no temporary file is left. "taken (1).txt" sorts before
  // "taken.txt" because a space comes before a dot.
  EXPECT_EQ(names_in(downloads()),
            (std::vector<std::string>{".bashrc", "b", "photo.jpg", "received-file", "taken (1).txt",
                                      "taken.txt"}));
}

// The size of the file the backend is writing under no name yet, as its open descriptor shows
// it (an anonymous file in `dir`, "/dir/#123 (deleted)"); nothing when there is none.
std::optional<std::uint64_t> unnamed_file_size(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  for (auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between listing and reading it; such an entry is passed over.
    auto target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with((dir / "#").string())) {
      std::error_code size_ec;
      // Asking through the descriptor's entry under /proc reaches the open file itself, although
      // no path leads to it any more.
      auto size = fs::file_size(fd.path(), size_ec);
      if (!size_ec) return size;
    }
  }
  return std::nullopt;
}

// A slow phone: the progress shown is what is already in the file (written under no name), and
// a cancel stops it, closes the payload connection and leaves nothing in the download directory.
TEST_F(Exchange, AFileFromThePhoneShowsWrittenProgressAndCanBeCancelled) {
  const std::uint64_t size = 3 * 1024 * 1024;
  write_pattern(work_ / "slow.bin", size);
  phone_->run("share-file " + (work_ / "slow.bin").string() + " rate=1000000");
  json t;
  ASSERT_TRUE(eventually([&] {
    t = last_transfer();
    return t.is_object() && t["direction"] == "received" && t["bytes_transferred"] > 0;
  })) << last_transfer().dump();
  // The progress is taken before the file is measured. The file only grows meanwhile, so its size
  // must be at least this; in the other order a correct backend could fail the check.
  const std::uint64_t shown = t["bytes_transferred"];
  EXPECT_LT(shown, size);
  EXPECT_TRUE(names_in(downloads()).empty());  // no name shows an incomplete file
  auto written = unnamed_file_size(backend_->pid(), downloads());
  ASSERT_TRUE(written);
  EXPECT_GE(*written, shown);

  auto cancelled = backend_->post("/files/cancel/" + t["transfer_id"].get<std::string>());
  ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
  EXPECT_TRUE(phone_->expect("^event share-failed slow.bin")) << phone_->output();
  t = finished_transfer();
  EXPECT_EQ(t["status"], "cancelled") << t.dump();
  EXPECT_TRUE(names_in(downloads()).empty());
  // The descriptor must be gone too: an unnamed file takes up disk space for as long as it is held
  // open.
  EXPECT_FALSE(unnamed_file_size(backend_->pid(), downloads()));
}

// Unpairing ends the phone's transfer at once: nothing of the file stays, and the status says
// why.
TEST_F(Exchange, UnpairingMidWayEndsTheTransferAndLeavesNoFile) {
  const std::uint64_t size = 3 * 1024 * 1024;
  write_pattern(work_ / "slow.bin", size);
  phone_->run("share-file " + (work_ / "slow.bin").string() + " rate=1000000");
  // Unpairing has to hit a transfer that is already under way, so wait for its first bytes.
  ASSERT_TRUE(eventually([&] {
    auto t = last_transfer();
    return t.is_object() && t["direction"] == "received" && t["bytes_transferred"] > 0;
  })) << last_transfer().dump();
  ASSERT_EQ(backend_->del("/pairing/devices/" + phone_->id()).status, 204u);
  auto t = finished_transfer();
  // Ended by unpairing, the transfer counts as failed and carries a reason; "cancelled" is what a
  // cancel request gives.
  EXPECT_EQ(t["status"], "failed") << t.dump();
  EXPECT_NE(t["error"].get<std::string>().find("unpaired"), std::string::npos) << t.dump();
  EXPECT_LT(t["bytes_transferred"].get<std::uint64_t>(), size);
  EXPECT_TRUE(phone_->expect("^event share-failed slow.bin")) << phone_->output();
  EXPECT_TRUE(names_in(downloads()).empty());
  EXPECT_FALSE(unnamed_file_size(backend_->pid(), downloads()));
}

// A file of unknown size is whole only when the phone ends it with TLS's close_notify; one cut
// by a plain TCP close may have lost its end.
TEST_F(Exchange, AFileOfUnknownSizeIsDeliveredOnlyAfterACleanEnd) {
  write_pattern(work_ / "open.bin", 1024 * 1024);
  struct Case {
    std::string options, status;
  };
  // The failing case must come first: it expects an empty download directory, and the delivered
  // one leaves open.bin there.
  for (const Case& c :
       {Case{"size=unknown cut-after=200000", "failed"}, Case{"size=unknown", "delivered"}}) {
    SCOPED_TRACE(c.options);
    // The first case's finished transfer is still the newest until the phone's next one shows.
    const json before = last_transfer();
    // Null before the first transfer, which differs from every real id, so the first case needs no
    // special treatment.
    const json before_id = before.is_object() ? before["transfer_id"] : json();
    phone_->run("share-file " + (work_ / "open.bin").string() + " " + c.options);
    json t;
    ASSERT_TRUE(eventually([&] {
      t = last_transfer();
      return t.is_object() && t["transfer_id"] != before_id && t["direction"] == "received" &&
             t["status"] != "pending";
    })) << last_transfer().dump();
    EXPECT_EQ(t["status"], c.status) << t.dump();
    if (c.status == "failed") {
      EXPECT_NE(t["error"].get<std::string>().find("cut after 200000 bytes"), std::string::npos)
          << t.dump();
      EXPECT_TRUE(names_in(downloads()).empty());
      EXPECT_TRUE(phone_->expect("^event share-failed open.bin")) << phone_->output();
    } else {
      EXPECT_EQ(read_all(downloads() / "open.bin"), read_all(work_ / "open.bin"));
      EXPECT_TRUE(phone_->expect("^event share-sent open.bin")) << phone_->output();
    }
  }
}

// A declared size the download folder's disk cannot hold is refused before a byte is fetched.
TEST_F(Exchange, AFileLargerThanTheFreeSpaceIsRefusedUpFront) {
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(downloads().c_str(), &disk), 0);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast makes the
  // product 64 bits wide even where the fields are narrower.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  write_pattern(work_ / "small.bin", 1000);
  // Only the declared size is huge, the file itself has 1000 bytes. The extra 1 MiB keeps the size
  // above the limit if a little space is freed in the meantime.
  phone_->run("share-file " + (work_ / "small.bin").string() +
              " name=huge.bin size=" + std::to_string(free_bytes + 1024 * 1024));
  auto t = finished_transfer();
  EXPECT_EQ(t["direction"], "received");
  EXPECT_EQ(t["status"], "failed") << t.dump();
  EXPECT_EQ(t["bytes_transferred"], 0);
  const std::string error = t["error"];
  // Only the fixed parts of the message are compared, as the amounts depend on the machine's disk.
  EXPECT_TRUE(error.starts_with("Not enough free space: the file needs ")) << error;
  EXPECT_NE(error.find(" free (Halcyra keeps "), std::string::npos) << error;
  EXPECT_TRUE(names_in(downloads()).empty());
  EXPECT_FALSE(unnamed_file_size(backend_->pid(), downloads()));
}

TEST_F(Exchange, AFileCutOffMidWayLeavesNoFile) {
  write_pattern(work_ / "whole.bin", 1024 * 1024);
  phone_->run("share-file " + (work_ / "whole.bin").string() + " cut-after=200000");
  auto t = finished_transfer();
  EXPECT_EQ(t["direction"], "received");
  EXPECT_EQ(t["status"], "failed") << t.dump();
  // With a declared size the error can name both figures: 200000 bytes came of 1024 * 1024 =
  // 1048576.
  EXPECT_NE(t["error"].get<std::string>().find("200000 of 1048576"), std::string::npos) << t.dump();
  EXPECT_TRUE(names_in(downloads()).empty());
}

TEST_F(Exchange, TheDownloadDirectoryComesFromUserDirs) {
  std::ofstream(backend_->config_home() / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  // The backend is started again after the file is written, so that the new process finds the
  // setting.
  ASSERT_TRUE(backend_->start());
  // Asked for again, since the restarted backend may listen on another port. The phone then links
  // without pairing anew, so the pairing has to outlast the restart.
  int port = backend_->get("/pairing/qr-payload").json()["tcp_port"];
  phone_->run("connect 127.0.0.1 " + std::to_string(port));
  ASSERT_TRUE(phone_->expect("^event paired "));
  write_pattern(work_ / "doc.pdf", 5000);
  phone_->run("share-file " + (work_ / "doc.pdf").string());
  auto t = finished_transfer();
  EXPECT_EQ(t["status"], "delivered") << t.dump();
  // $HOME in the setting stands for the backend's private home directory, and the test itself does
  // not create Fetched there.
  auto fetched = backend_->config_home().parent_path() / "home" / "Fetched";
  EXPECT_EQ(read_all(fetched / "doc.pdf"), read_all(work_ / "doc.pdf"));
}

TEST_F(Exchange, ALinkSharedBecomesTheHandOffEachTimeAnew) {
  phone_->run("share-url https://example.org/a?b=1");
  json first;
  ASSERT_TRUE(eventually([&] {
    first = backend_->get("/handoff/pending").json();
    return first.is_object();
  }));
  EXPECT_EQ(first["url"], "https://example.org/a?b=1");
  phone_->run("share-url https://example.org/a?b=1");
  // Both links are the same, so only a new id can show that the second one became a hand-off of
  // its own.
  ASSERT_TRUE(
      eventually([&] { return backend_->get("/handoff/pending").json()["id"] != first["id"]; }));
}

}  // namespace
}  // namespace halcyra::test
