#include "file_transfers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "recording_phone_port.h"

namespace halcyra::features {
namespace {

namespace fs = std::filesystem;

class FileTransfersTest : public testing::Test {
 protected:
  void SetUp() override {
    add_standard_phones(port);
    char tmpl[] = "/tmp/halcyra-files-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir / "photo.jpg";
    std::ofstream(file) << std::string(4096, 'p');
  }
  void TearDown() override { fs::remove_all(dir); }

  Answer send(const std::string& device, const std::string& path) {
    return transfers->send({{"device_id", device}, {"file_path", path}});
  }

  RecordingPhonePort port;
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
  ASSERT_EQ(port.offers.size(), 1u);
  EXPECT_EQ(port.offers[0].path, file.string());
  EXPECT_EQ(port.offers[0].size, 4096u);

  port.offers[0].on_progress(1536);
  EXPECT_EQ(body_of(transfers->last_transfer())["bytes_transferred"], 1536);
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
  EXPECT_EQ(port.cancelled, std::vector<std::string>{id});
  port.offers[0].on_done(false, "connection closed");  // the link's late report changes nothing
  EXPECT_EQ(body_of(transfers->last_transfer())["status"], "cancelled");
  EXPECT_EQ(outcome(transfers->cancel(id)), "conflict");
  EXPECT_EQ(outcome(transfers->cancel("nope")), "not_found");
}

struct BadSend {
  const char* name;
  std::function<nlohmann::json(const fs::path& dir)> body;
  const char* outcome;
  const char* detail_start;
};
class FileSendErrorTest : public FileTransfersTest, public testing::WithParamInterface<BadSend> {};
TEST_P(FileSendErrorTest, AnswersWithAClearDetail) {
  if (geteuid() == 0 && std::string(GetParam().name) == "unreadable")
    GTEST_SKIP() << "root reads all";
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "secret") << "s";
  chmod((dir / "secret").c_str(), 0);
  mkfifo((dir / "fifo").c_str(), 0600);
  Answer a = transfers->send(GetParam().body(dir));
  EXPECT_EQ(outcome(a), GetParam().outcome) << body_of(a);
  EXPECT_EQ(body_of(a)["detail"].get<std::string>().rfind(GetParam().detail_start, 0), 0u)
      << body_of(a);
  EXPECT_TRUE(port.offers.empty());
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
                  return nlohmann::json{{"device_id", "phone1"}, {"file_path", "photo.jpg"}};
                },
                "bad_input", "File path must be absolute"},
        BadSend{"offline",
                [](const fs::path& d) {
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
  port.refuse_files = true;
  Answer a = send("phone1", file.string());
  EXPECT_EQ(outcome(a), "conflict");
  EXPECT_EQ(body_of(transfers->last_transfer())["status"], "failed");
}

TEST_F(FileTransfersTest, ClearHistoryKeepsRunningTransfers) {
  send("phone1", file.string());
  port.offers[0].on_done(false, "phone went away");
  EXPECT_EQ(body_of(transfers->last_transfer())["error"], "phone went away");
  std::string running = body_of(send("phone1", file.string()))["transfer_id"];
  EXPECT_EQ(body_of(transfers->clear_history())["cleared"], 1);
  EXPECT_EQ(body_of(transfers->last_transfer())["transfer_id"], running);
  port.offers[1].on_done(true, "");
  transfers->clear_history();
  EXPECT_TRUE(body_of(transfers->last_transfer()).is_null());
}

TEST_F(FileTransfersTest, IncomingFilesAreReceivedTransfers) {
  std::string id = transfers->begin_incoming("phone1", "song.mp3", 100);
  transfers->progress(id, 50);
  auto last = body_of(transfers->last_transfer());
  EXPECT_EQ(last["direction"], "received");
  EXPECT_EQ(last["bytes_transferred"], 50);
  transfers->finish(id, true, "");
  EXPECT_EQ(body_of(transfers->last_transfer())["status"], "delivered");
}

}  // namespace
}  // namespace halcyra::features
