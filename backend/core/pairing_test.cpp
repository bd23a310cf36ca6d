/*
 * Drives PairingManager against a DeviceRegistry and a database on disk, with a callback standing
 * in for the phone's side. A test takes a token from the QR payload, places a request, and decides
 * it through the confirmation id that request() returns. The result is then read back from the
 * callback, the token's status and the registry.
 */
#include "core/pairing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/random_token.h"
#include "http/http_error.h"

namespace halcyra::core {
namespace {

namespace fs = std::filesystem;

class PairingTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("halcyra-pairing-" + random_hex(8));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

struct Decision {
  // Empty until the callback runs, so a test can tell "no answer yet" from a denial, which stores
  // false.
  std::optional<bool> value;
};

PairRequest make_request(const std::string& id, Decision& d) {
  PairRequest req;
  req.device_id = id;
  req.device_name = "Phone " + id;
  // Holds a reference to d, so the Decision has to outlive the request.
  req.on_decision = [&d](bool a) { d.value = a; };
  return req;
}

TEST_F(PairingTest, ApproveCompletesTheCurrentTokenAndPersists) {
  {
    // This scope ends before the same file is opened again below, so the later checks see only
    // what reached the disk.
    store::Database db(dir / "db");
    DeviceRegistry devices(db);
    http::EventHub hub;
    PairingManager pairing(devices, hub);
    auto token = pairing.make_qr_payload()["pairing_token"].get<std::string>();
    EXPECT_FALSE(pairing.status(token)->paired);
    Decision d;
    auto cid = pairing.request(make_request("p1", d));
    ASSERT_TRUE(cid);
    pairing.approve(*cid);
    EXPECT_EQ(d.value, true);
    auto st = pairing.status(token);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->paired);
    EXPECT_EQ(st->device_name, "Phone p1");
    EXPECT_THROW(pairing.approve(*cid), http::HttpError);
  }
  store::Database db(dir / "db");
  DeviceRegistry devices(db);
  ASSERT_EQ(devices.list().size(), 1u);
  EXPECT_EQ(devices.list()[0].device_name, "Phone p1");
  // Exactly 0600 passes; a file that its group or others could read fails here.
  EXPECT_EQ(fs::status(dir / "db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PairingTest, DenyBlocksAndInvalidatesTheToken) {
  store::Database db(dir / "db");
  DeviceRegistry devices(db);
  http::EventHub hub;
  PairingManager pairing(devices, hub);
  auto token = pairing.make_qr_payload()["pairing_token"].get<std::string>();
  Decision d;
  auto cid = pairing.request(make_request("p2", d));
  ASSERT_TRUE(cid);
  pairing.deny(*cid);
  EXPECT_EQ(d.value, false);
  EXPECT_FALSE(pairing.status(token));
  EXPECT_TRUE(devices.is_blocked("p2"));
  Decision again;
  EXPECT_FALSE(pairing.request(make_request("p2", again)));
  // Tests for an empty optional, not for false: the blocked request is turned away without its
  // callback being run.
  EXPECT_FALSE(again.value);
  EXPECT_THROW(pairing.deny(*cid), http::HttpError);
  EXPECT_TRUE(devices.list().empty());
}

TEST_F(PairingTest, ExpiredTokenIsUnknown) {
  store::Database db(dir / "db");
  DeviceRegistry devices(db);
  http::EventHub hub;
  // With a lifetime of zero the code has run out by the first status call, so the test needs no
  // sleep.
  PairingManager pairing(devices, hub, std::chrono::seconds(0));
  auto token = pairing.make_qr_payload()["pairing_token"].get<std::string>();
  EXPECT_FALSE(pairing.status(token));
  EXPECT_FALSE(pairing.status("nonsense"));
}

TEST_F(PairingTest, PayloadContributorsAddMembers) {
  store::Database db(dir / "db");
  DeviceRegistry devices(db);
  http::EventHub hub;
  PairingManager pairing(devices, hub);
  pairing.add_payload_contributor([](nlohmann::json& p) { p["tcp_port"] = 1716; });
  auto a = pairing.make_qr_payload();
  auto b = pairing.make_qr_payload();
  EXPECT_EQ(a["tcp_port"], 1716);
  EXPECT_NE(a["pairing_token"], b["pairing_token"]);
}

}  // namespace
}  // namespace halcyra::core
