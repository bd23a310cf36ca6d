/*
 * Runs the transfer list against a recording phone port and real files in a temporary directory.
 * The tests play the link's part by calling the callbacks stored in port.offers, or progress and
 * finish directly, and read the outcome back through last_transfer. The reload cases run two lists
 * one after the other on the same SQLite file, to compare what one leaves with what the next
 * shows.
 */
#include "file_transfers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

namespace fs = std::filesystem;

class FileTransfersTest : public testing::Test {
 protected:
  void SetUp() override {
    add_standard_phones(port);
    // An array and not a pointer to a literal, because mkdtemp writes the generated name into it.
    char tmpl[] = "/tmp/halcyra-files-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir / "photo.jpg";
    // The temporary stream is closed at the end of this statement, so the full 4096 bytes are on
    // disk before a test asks for the size.
    std::ofstream(file) << std::string(4096, 'p');
  }
  void TearDown() override { fs::remove_all(dir); }

  Answer send(const std::string& device, const std::string& path) {
    return transfers->send({{"device_id", device}, {"file_path", path}});
  }

  RecordingPhonePort port;
  // Must be owned by a shared_ptr, or the offers' callbacks could not reach the list. It is
  // declared after `port`, which it refers to, and so is destroyed first.
  std::shared_ptr<FileTransfers> transfers = std::make_shared<FileTransfers>(port);
  fs::path dir;
  fs::path file;
};

TEST_F(FileTransfersTest, SendHandsTheFileToTheLinkAndFollowsItsProgress) {
  Answer a = send("phone1", file.string());
  ASSERT_EQ(outcome(a), "ok") << body_of(a);
  EXPECT_EQ(body_of(a)["status"], "pending");
  EXPECT_EQ(body_of(a)["direction"], "sent");
  EXPECT_EQ(body_of(a)["file_name"], "photo.jpg");
  EXPECT_EQ(body_of(a)["total_bytes"], 4096);
  EXPECT_EQ(body_of(a)["bytes_transferred"], 0);
  // ASSERT and not EXPECT, since the lines below index the first offer.
  ASSERT_EQ(port.offers.size(), 1u);
  EXPECT_EQ(port.offers[0].path, file.string());
  EXPECT_EQ(port.offers[0].size, 4096u);

  port.offers[0].on_progress(1536);
  EXPECT_EQ(body_of(transfers->last_transfer())["bytes_transferred"], 1536);
  // Only 1536 bytes were reported, yet a delivered transfer has to show the full 4096.
  port.offers[0].on_done(true, "");
  auto last = body_of(transfers->last_transfer());
  EXPECT_EQ(last["status"], "delivered");
  EXPECT_EQ(last["bytes_transferred"], 4096);
  EXPECT_EQ(last["transfer_id"], body_of(a)["transfer_id"]);
}

TEST_F(FileTransfersTest, CancelStopsAPendingTransferAndKeepsItCancelled) {
  std::string id = body_of(send("phone1", file.string()))["transfer_id"];
  Answer c = transfers->cancel(id);
  EXPECT_EQ(body_of(c)["status"], "cancelled");
  // The link is asked to stop exactly once, with the id the page was given.
  EXPECT_EQ(port.cancelled, std::vector<std::string>{id});
  port.offers[0].on_done(false, "connection closed");  // the link's late report changes nothing
  EXPECT_EQ(body_of(transfers->last_transfer())["status"], "cancelled");
  // An ended transfer still in the list gives a conflict; an id that was never there gives
  // not_found.
  EXPECT_EQ(outcome(transfers->cancel(id)), "conflict");
  EXPECT_EQ(outcome(transfers->cancel("nope")), "not_found");
}

struct BadSend {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the table.
  const char* name;
  // A function, because the temporary directory does not exist yet when the table is built.
  std::function<nlohmann::json(const fs::path& dir)> body;
  const char* outcome;
  // Only the beginning is compared, as several messages go on with a path that differs from run to
  // run.
  const char* detail_start;
};
class FileSendErrorTest : public FileTransfersTest, public testing::WithParamInterface<BadSend> {};
TEST_P(FileSendErrorTest, AnswersWithAClearDetail) {
  // Permission bits do not stop root from opening the file, so this case could not fail as
  // expected.
  if (geteuid() == 0 && std::string(GetParam().name) == "unreadable")
    GTEST_SKIP() << "root reads all";
  // Prepared for each case, though a case uses at most one of these entries.
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "secret") << "s";
  // Without read permission open() fails with EACCES. TearDown can still delete the file, as that
  // needs rights on the directory only.
  chmod((dir / "secret").c_str(), 0);
  // Nobody writes to this FIFO, so a blocking open would hang the test here.
  mkfifo((dir / "fifo").c_str(), 0600);
  Answer a = transfers->send(GetParam().body(dir));
  EXPECT_EQ(outcome(a), GetParam().outcome) << body_of(a);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(body_of(a)["detail"].get<std::string>().rfind(GetParam().detail_start, 0), 0u)
      << body_of(a);
  EXPECT_TRUE(port.offers.empty());
  // A refused request leaves no record behind: the checks come before the transfer is added.
  EXPECT_TRUE(body_of(transfers->last_transfer()).is_null());
}
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSendErrorTest,
    testing::Values(
        BadSend{"missing_path",
                [](const fs::path&) {
                  return nlohmann::json{{"device_id", "phone1"}};
                },
                "bad_input", "Missing field 'file_path'"},
        BadSend{"path_type",
                [](const fs::path&) {
                  return nlohmann::json{{"device_id", "phone1"}, {"file_path", 3}};
                },
                "bad_input", "Field 'file_path' must be a string"},
        BadSend{
            "not_found",
            [](const fs::path& d) {
              return nlohmann::json{{"device_id", "phone1"}, {"file_path", (d / "none").string()}};
            },
            "bad_input", "File not found: "},
        BadSend{
            "directory",
            [](const fs::path& d) {
              return nlohmann::json{{"device_id", "phone1"}, {"file_path", (d / "sub").string()}};
            },
            "bad_input", "Path is a directory"},
        BadSend{
            "fifo",
            [](const fs::path& d) {
              return nlohmann::json{{"device_id", "phone1"}, {"file_path", (d / "fifo").string()}};
            },
            "bad_input", "Path is not a regular file"},
        BadSend{"unreadable",
                [](const fs::path& d) {
                  return nlohmann::json{{"device_id", "phone1"},
                                        {"file_path", (d / "secret").string()}};
                },
                "bad_input", "File is not readable"},
        BadSend{"relative",
                [](const fs::path&) {
                  // Refused for its form alone, before anything is opened, so the working
                  // directory does not matter.
                  return nlohmann::json{{"device_id", "phone1"}, {"file_path", "photo.jpg"}};
                },
                "bad_input", "File path must be absolute"},
        BadSend{"offline",
                [](const fs::path& d) {
                  // Names a file that exists, because the file is checked before the phone and
                  // would otherwise give the error.
                  return nlohmann::json{{"device_id", "phone2"},
                                        {"file_path", (d / "photo.jpg").string()}};
                },
                "conflict", "Old Phone is not connected"},
        BadSend{"unsupported",
                [](const fs::path& d) {
                  return nlohmann::json{{"device_id", "phone3"},
                                        {"file_path", (d / "photo.jpg").string()}};
                },
                "unavailable", "Stock Phone does not support receiving files"},
        BadSend{
            "unknown_device",
            [](const fs::path& d) {
              return nlohmann::json{{"device_id", "zz"}, {"file_path", (d / "photo.jpg").string()}};
            },
            "not_found", "Unknown device: zz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileTransfersTest, LinkRefusingTheFileIsAConflictAndAFailedRecord) {
  // Makes send_file return false. By then the transfer is recorded, so besides the conflict answer
  // a failed entry remains.
  port.refuse_files = true;
  Answer a = send("phone1", file.string());
  EXPECT_EQ(outcome(a), "conflict");
  EXPECT_EQ(body_of(transfers->last_transfer())["status"], "failed");
}

TEST_F(FileTransfersTest, ClearHistoryKeepsRunningTransfers) {
  send("phone1", file.string());
  port.offers[0].on_done(false, "phone went away");
  EXPECT_EQ(body_of(transfers->last_transfer())["error"], "phone went away");
  // Still pending when the history is cleared, so only the first, failed transfer is counted.
  std::string running = body_of(send("phone1", file.string()))["transfer_id"];
  EXPECT_EQ(body_of(transfers->clear_history())["cleared"], 1);
  EXPECT_EQ(body_of(transfers->last_transfer())["transfer_id"], running);
  port.offers[1].on_done(true, "");
  // Once delivered it counts as history too, and the second clearing empties the list.
  transfers->clear_history();
  EXPECT_TRUE(body_of(transfers->last_transfer()).is_null());
}

TEST_F(FileTransfersTest, IncomingFilesAreReceivedTransfers) {
  std::string id = transfers->begin_incoming("phone1", "song.mp3", 100);
  // The first report is visible at once, and `bytes_transferred` is the number given here, not a
  // sum.
  transfers->progress(id, 50);
  auto last = body_of(transfers->last_transfer());
  EXPECT_EQ(last["direction"], "received");
  EXPECT_EQ(last["bytes_transferred"], 50);
  transfers->finish(id, true, "");
  EXPECT_EQ(body_of(transfers->last_transfer())["status"], "delivered");
}

// The list kept in a real SQLite file: what a service run leaves is what the next one shows.
struct ReloadCase {
  // Shown by SCOPED_TRACE when a check fails; unlike a parameter name it may contain spaces.
  const char* name;
  // Runs on the first service's list; returns the ids it made.
  std::function<std::vector<std::string>(FileTransfers&, RecordingPhonePort&, const fs::path&)>
      first_run;
  // Checks the next service's list.
  std::function<void(FileTransfers&, RecordingPhonePort&, const fs::path&,
                     const std::vector<std::string>&)>
      next_run;
};

// For answers that carry a transfer; an error answer has no transfer_id to convert.
std::string id_of(const Answer& a) { return body_of(a)["transfer_id"]; }

const ReloadCase kReloadCases[] = {
    {"a delivered send is kept as delivered",
     [](FileTransfers& t, RecordingPhonePort& port, const fs::path& file) {
       std::string id = id_of(t.send({{"device_id", "phone1"}, {"file_path", file.string()}}));
       port.offers.back().on_progress(100);  // progress alone is not written
       port.offers.back().on_done(true, "");
       return std::vector<std::string>{id};
     },
     [](FileTransfers& t, RecordingPhonePort&, const fs::path&,
        const std::vector<std::string>& ids) {
       auto last = body_of(t.last_transfer());
       EXPECT_EQ(last["transfer_id"], ids[0]);
       EXPECT_EQ(last["status"], "delivered");
       EXPECT_EQ(last["direction"], "sent");
       EXPECT_EQ(last["device_id"], "phone1");
       EXPECT_EQ(last["file_name"], "photo.jpg");
       // The record written at the beginning had 0 bytes, so 4096 shows that the one from the end
       // was stored.
       EXPECT_EQ(last["bytes_transferred"], 4096);
       EXPECT_EQ(last["total_bytes"], 4096);
       EXPECT_TRUE(last["error"].is_null());
     }},
    {"a transfer running when the service stopped is failed, with why",
     [](FileTransfers& t, RecordingPhonePort&, const fs::path&) {
       // Never finished: the first list is destroyed with this transfer pending, which is what a
       // stop of the service leaves.
       std::string id = t.begin_incoming("phone1", "song.mp3", 1000);
       // A rename is written although the status stays the same; the next run checks for this
       // name.
       t.rename(id, "song (1).mp3");
       // Not written to the store, so the next run makes no claim about the bytes transferred.
       t.progress(id, 500);
       return std::vector<std::string>{id};
     },
     [](FileTransfers& t, RecordingPhonePort&, const fs::path&,
        const std::vector<std::string>& ids) {
       auto last = body_of(t.last_transfer());
       EXPECT_EQ(last["transfer_id"], ids[0]);
       EXPECT_EQ(last["status"], "failed");
       EXPECT_EQ(last["error"], FileTransfers::kStoppedReason);
       EXPECT_EQ(last["direction"], "received");
       EXPECT_EQ(last["file_name"], "song (1).mp3");
       EXPECT_EQ(last["total_bytes"], 1000);
       // It stays ended: a late report from a link cannot revive it, nor can a cancel.
       t.finish(ids[0], true, "");
       EXPECT_EQ(body_of(t.last_transfer())["status"], "failed");
       EXPECT_EQ(outcome(t.cancel(ids[0])), "conflict");
     }},
    {"a failed or cancelled status is kept",
     [](FileTransfers& t, RecordingPhonePort& port, const fs::path& file) {
       // The failed transfer is made first and the cancelled one second, so ids[1] is the one the
       // next list must show as its latest.
       std::string failed = id_of(t.send({{"device_id", "phone1"}, {"file_path", file.string()}}));
       port.offers.back().on_done(false, "phone went away");
       std::string cancelled =
           id_of(t.send({{"device_id", "phone1"}, {"file_path", file.string()}}));
       t.cancel(cancelled);
       return std::vector<std::string>{failed, cancelled};
     },
     [](FileTransfers& t, RecordingPhonePort&, const fs::path&,
        const std::vector<std::string>& ids) {
       auto last = body_of(t.last_transfer());
       EXPECT_EQ(last["transfer_id"], ids[1]);
       EXPECT_EQ(last["status"], "cancelled");
       // Both entries were loaded and neither counts as running; a pending one would not have been
       // cleared.
       EXPECT_EQ(body_of(t.clear_history())["cleared"], 2);
     }},
    {"cleared transfers are gone from the store",
     [](FileTransfers& t, RecordingPhonePort& port, const fs::path& file) {
       t.send({{"device_id", "phone1"}, {"file_path", file.string()}});
       port.offers.back().on_done(true, "");
       t.clear_history();
       return std::vector<std::string>{};
     },
     [](FileTransfers& t, RecordingPhonePort&, const fs::path&, const std::vector<std::string>&) {
       EXPECT_TRUE(body_of(t.last_transfer()).is_null());
       // last_transfer looks only at the front; a count of 0 shows that nothing else was loaded
       // either.
       EXPECT_EQ(body_of(t.clear_history())["cleared"], 0);
     }},
    {"new transfers get new ids and come first",
     [](FileTransfers& t, RecordingPhonePort& port, const fs::path& file) {
       std::vector<std::string> ids;
       for (int i = 0; i < 3; ++i) {
         // Collected oldest first, the reverse of the list's order, so ids.back() is the newest.
         // Each transfer ends before the next begins.
         ids.push_back(id_of(t.send({{"device_id", "phone1"}, {"file_path", file.string()}})));
         port.offers.back().on_done(true, "");
       }
       return ids;
     },
     [](FileTransfers& t, RecordingPhonePort&, const fs::path&,
        const std::vector<std::string>& ids) {
       EXPECT_EQ(body_of(t.last_transfer())["transfer_id"], ids.back());
       std::string next = t.begin_incoming("phone1", "next.txt", 1);
       // The stored transfers have the sequences 1 to 3 and this one continues with 4, so its id
       // ends in "0004" and cannot equal theirs. If counting started again at 1, only the random
       // digits would tell them apart.
       EXPECT_EQ(std::count(ids.begin(), ids.end(), next), 0) << next;
       EXPECT_EQ(body_of(t.last_transfer())["transfer_id"], next);
       EXPECT_EQ(body_of(t.clear_history())["cleared"], 3);  // the running one stays
     }},
};

TEST_F(FileTransfersTest, TheStoredListIsWhatTheNextRunShows) {
  for (const auto& c : kReloadCases) {
    SCOPED_TRACE(c.name);
    fs::path db_file = dir / "halcyra.db";
    // Gives each case an empty database; otherwise the counts and latest transfers would include
    // those of the case before.
    fs::remove(db_file);
    std::vector<std::string> ids;
    {
      // The inner block ends the first run completely before the file is opened again. Database
      // and port are declared before the list, so they outlive it.
      store::Database db(db_file);
      RecordingPhonePort first_port;
      add_standard_phones(first_port);
      auto first =
          std::make_shared<FileTransfers>(first_port, std::make_unique<store::TransferStore>(db));
      ids = c.first_run(*first, first_port, file);
    }
    // A new connection and a new port: the file on disk and the returned ids are what passes from
    // one run to the next.
    store::Database db(db_file);
    RecordingPhonePort next_port;
    add_standard_phones(next_port);
    auto next =
        std::make_shared<FileTransfers>(next_port, std::make_unique<store::TransferStore>(db));
    c.next_run(*next, next_port, file, ids);
  }
}

// The page is told when a transfer begins and ends, and of its progress a few times a second
// at most however often the link reports it.
TEST_F(FileTransfersTest, TellsOfBeginningsAndEndsAndOfProgressAFewTimesASecond) {
  std::vector<std::string> told;
  transfers->set_on_change(
      [&told](const std::string&, const std::string& device, const std::string& status) {
        told.push_back(device + " " + status);
      });
  // Taken before the transfer begins, so the measured time covers the whole period in which
  // progress can be told.
  const auto start = Clock::now();
  std::string id = transfers->begin_incoming("phone1", "song.mp3", 100000);
  for (std::uint64_t done = 1; done <= 2000; ++done) transfers->progress(id, done);
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  transfers->finish(id, true, "");
  // At least the beginning, the first progress report and the end.
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(told.front(), "phone1 pending");
  EXPECT_EQ(told.back(), "phone1 delivered");
  // Leaves out the beginning and the end, which are told regardless of the interval.
  const auto progress_told = static_cast<std::int64_t>(told.size()) - 2;
  // One report at once and one more for each full interval: a loop of 600 ms allows 1 + 600 / 250
  // = 3. Using the measured time keeps the test valid on a slow machine.
  EXPECT_LE(progress_told, 1 + elapsed_ms / FileTransfers::kProgressToldEveryMs);

  told.clear();
  std::string sent = id_of(send("phone1", file));
  transfers->cancel(sent);
  std::string ended = id_of(send("phone1", file));
  // Only the second send is still running. The cancelled one must not be told again, which the
  // exact list below checks.
  transfers->end_device("phone1", "gone");
  EXPECT_EQ(told, (std::vector<std::string>{"phone1 pending", "phone1 cancelled", "phone1 pending",
                                            "phone1 failed"}));
  (void)ended;
}

}  // namespace
}  // namespace halcyra::features
