// Devices and their pairing life over a real SQLite file, with a recording link in place of a
// phone. The same flows over the real TLS link are in tests/link/.
#include "core/device_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include <filesystem>

#include <boost/asio/io_context.hpp>

#include "core/random_token.h"

namespace halcyra::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for a phone's link: remembers what was done to it, in order.
class RecordingLink : public PhoneLink {
 public:
  explicit RecordingLink(std::string id) : id_(std::move(id)) {}
  const std::string& device_id() const override { return id_; }
  // Once closed, the link refuses packets and records nothing. The body is dumped compactly with
  // its keys sorted, so a test can compare an entry as one whole string.
  bool send(const std::string& type, const json& body) override {
    if (closed) return false;
    log.push_back(type + " " + body.dump());
    return true;
  }
  bool phone_accepts(const std::string&) const override { return true; }
  bool phone_sends(const std::string&) const override { return true; }
  void close() override { closed = true; }
  // Shares the log with send, so a test can check whether a pairing change came before or after a
  // given packet.
  void set_paired(bool paired) override { log.push_back(paired ? "paired" : "unpaired"); }
  // Derived from the id, so a test can tell that the stored certificate came from this very link.
  std::string certificate_pem() const override { return "PEM of " + id_; }
  int protocol_version() const override { return 8; }

  bool saw(const std::string& entry) const {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  std::vector<std::string> log;
  bool closed = false;

 private:
  std::string id_;
};

// Keeps each event as the JSON that frame_of makes of it, so tests read its type and payload by
// key.
struct RecordingEvents : EventSink {
  void publish(UiEvent event) override { published.push_back(frame_of(event)); }
  std::vector<json> published;
};

// Must match what RecordingLink::send writes byte for byte: the type, one space, then the compact
// body.
const std::string kPairYes = R"(kdeconnect.pair {"pair":true})";
const std::string kPairNo = R"(kdeconnect.pair {"pair":false})";

class DeviceRegistryTest : public ::testing::Test {
 protected:
  // The random part keeps tests that run side by side from opening the same database.
  fs::path dir = fs::temp_directory_path() / ("halcyra-devices-" + random_hex(8));
  // Timers and posted work on this context run only while a test drives it. It belongs to the
  // fixture, so it outlives every Service a test creates.
  boost::asio::io_context io;

  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // One service lifetime over the same database file.
  struct Service {
    Service(const fs::path& file, boost::asio::io_context& io, PairingTimes times = {})
        : db(file), store(db), devices(io.get_executor(), store, events, codes, packets, times) {}
    // The order of these members matters: devices is built last, because its constructor is handed
    // the store, events, codes and packets, and it is destroyed first.
    store::Database db;
    store::TrustStore store;
    RecordingEvents events;
    PairingCodes codes;
    PacketRouter packets;
    DeviceRegistry devices;
  };

  // Links a phone and has it ask to pair; returns the confirmation id.
  std::string ask(Service& s, const std::shared_ptr<RecordingLink>& link) {
    auto device = s.devices.attach(link, "Phone " + link->device_id(), "phone");
    EXPECT_TRUE(device->ask(std::nullopt, std::nullopt));
    EXPECT_FALSE(s.events.published.empty());
    // The EXPECT above does not stop the function, and back() on an empty vector is undefined.
    // ASSERT cannot be used here, since it needs a function that returns void.
    if (s.events.published.empty()) return {};
    auto event = s.events.published.back();
    EXPECT_EQ(event["type"], "pairing_request");
    EXPECT_EQ(event["payload"]["device_id"], link->device_id());
    return event["payload"]["confirmation_id"].get<std::string>();
  }

  // Runs the io_context until `done` or a generous deadline.
  template <typename Done>
  bool run_until(Done done) {
    // At most 500 turns of up to 10 ms, so about 5 s. The condition is tested before each turn,
    // and a context with no work left returns from its turn early.
    for (int i = 0; i < 500 && !done(); ++i) io.run_for(std::chrono::milliseconds(10));
    return done();
  }
};

TEST_F(DeviceRegistryTest, ApproveCompletesTheCurrentCodeAndPersists) {
  {
    // The inner scope ends the first service, so the second one below can know the phone only from
    // the file.
    Service s(dir / "db", io);
    auto token = s.codes.make_qr_payload()["pairing_token"].get<std::string>();
    EXPECT_FALSE(s.codes.status(token)->paired);
    auto link = std::make_shared<RecordingLink>("p1");
    auto cid = ask(s, link);
    // A phone that is still waiting for an answer is not listed as a device.
    EXPECT_TRUE(s.devices.list().empty());
    ASSERT_TRUE(s.devices.approve(cid).ok());
    // The larger line limit is in place before the phone hears "yes".
    auto paired = std::find(link->log.begin(), link->log.end(), "paired");
    auto yes = std::find(link->log.begin(), link->log.end(), kPairYes);
    ASSERT_NE(yes, link->log.end());
    // This also fails when "paired" was never logged, because find then gives end(), which is not
    // before the answer.
    EXPECT_LT(paired, yes);
    // The phone's request carried only empty optionals, yet the approval marks the outstanding
    // code as paired and gives it the phone's name.
    auto st = s.codes.status(token);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->paired);
    EXPECT_EQ(st->device_name, "Phone p1");
    // A confirmation id works once; approving it again finds nothing.
    auto again = s.devices.approve(cid);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, ErrorKind::not_found);
  }
  Service s(dir / "db", io);
  ASSERT_EQ(s.devices.list().size(), 1u);
  EXPECT_EQ(s.devices.list()[0].device_name, "Phone p1");
  EXPECT_FALSE(s.devices.list()[0].connected);
  EXPECT_EQ(s.devices.device("p1")->trust().certificate, "PEM of p1");
  EXPECT_EQ(s.devices.device("p1")->trust().protocol_version, 8);
  // Masking with perms::all leaves the permission bits alone, which must be exactly 0600: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(fs::status(dir / "db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DeviceRegistryTest, DenyBlocksAndInvalidatesTheCode) {
  Service s(dir / "db", io);
  auto token = s.codes.make_qr_payload()["pairing_token"].get<std::string>();
  auto link = std::make_shared<RecordingLink>("p2");
  auto cid = ask(s, link);
  ASSERT_TRUE(s.devices.deny(cid).ok());
  EXPECT_TRUE(link->saw(kPairNo));
  // The code is gone altogether, not merely reported as unpaired.
  EXPECT_FALSE(s.codes.status(token));
  EXPECT_TRUE(s.devices.is_blocked("p2"));
  // Emptied so that the check below sees only what the second request publishes.
  s.events.published.clear();
  EXPECT_FALSE(s.devices.device("p2")->ask(std::nullopt, std::nullopt));
  EXPECT_TRUE(s.events.published.empty());
  EXPECT_EQ(s.devices.deny(cid).error().kind, ErrorKind::not_found);
  EXPECT_TRUE(s.devices.list().empty());
  // Opened while the first service is still alive, so the block must have reached the file at the
  // denial and not at shutdown.
  Service same(dir / "db", io);
  EXPECT_TRUE(same.devices.is_blocked("p2"));
}

TEST_F(DeviceRegistryTest, ADenialHoldsOnlyForItsTime) {
  PairingTimes times;
  times.denial_hold = std::chrono::milliseconds(300);
  Service s(dir / "db", io, times);
  auto link = std::make_shared<RecordingLink>("p2");
  auto cid = ask(s, link);
  ASSERT_TRUE(s.devices.deny(cid).ok());
  s.events.published.clear();
  EXPECT_FALSE(s.devices.device("p2")->ask(std::nullopt, std::nullopt));  // a repeat: dropped
  EXPECT_TRUE(s.events.published.empty());
  // 400 ms is past the 300 ms hold. The io_context never runs in this test, so the block has to
  // lapse by the clock and not through a timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(s.devices.is_blocked("p2"));
  EXPECT_TRUE(s.devices.device("p2")->ask(std::nullopt, std::nullopt));  // shown again
  EXPECT_EQ(s.events.published.size(), 1u);
}

TEST_F(DeviceRegistryTest, FeaturePacketsWaitForThePairingAndNeverGoToStrangers) {
  Service s(dir / "db", io);
  auto link = std::make_shared<RecordingLink>("p3");
  s.devices.attach(link, "P3", "phone");
  EXPECT_FALSE(s.devices.send_feature("p3", "kdeconnect.ping", {}));  // not even asking
  auto cid = ask(s, link);
  // True here means accepted, not sent: the packet is held until the user decides, as the next
  // check shows.
  EXPECT_TRUE(s.devices.send_feature("p3", "kdeconnect.ping", {{"message", "held"}}));
  const std::string held = "kdeconnect.ping {\"message\":\"held\"}";
  EXPECT_FALSE(link->saw(held));
  ASSERT_TRUE(s.devices.approve(cid).ok());
  EXPECT_TRUE(link->saw(held));
}

TEST_F(DeviceRegistryTest, ARequestNobodyAnswersIsWithdrawn) {
  PairingTimes times;
  times.decision = std::chrono::milliseconds(30);
  Service s(dir / "db", io, times);
  auto link = std::make_shared<RecordingLink>("p3");
  auto cid = ask(s, link);
  // The 30 ms decision limit fires only because run_until drives the io_context; the phone then
  // hears "no" and the confirmation id is dead.
  ASSERT_TRUE(run_until([&] { return link->saw(kPairNo); }));
  EXPECT_EQ(s.devices.approve(cid).error().kind, ErrorKind::not_found);
  EXPECT_TRUE(s.devices.list().empty());
}

TEST_F(DeviceRegistryTest, AnUnpairedLinkThatNeverAsksIsClosedButAPairedOneStays) {
  PairingTimes times;
  times.ask = std::chrono::milliseconds(30);
  Service s(dir / "db", io, times);
  auto paired = std::make_shared<RecordingLink>("kept");
  ASSERT_TRUE(s.devices.approve(ask(s, paired)).ok());
  auto idle = std::make_shared<RecordingLink>("idle");
  s.devices.attach(idle, "Idle", "phone");
  // Only the idle link counts; the approved one no longer does.
  EXPECT_EQ(s.devices.unpaired_links(), 1u);
  ASSERT_TRUE(run_until([&] { return idle->closed; }));
  EXPECT_EQ(s.devices.unpaired_links(), 0u);
  EXPECT_EQ(s.devices.device("idle"), nullptr);
  // More than three times the 30 ms limit, so a timer left running for the paired link would have
  // fired by now.
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(paired->closed);
  EXPECT_TRUE(s.devices.list()[0].connected);
}

TEST_F(DeviceRegistryTest, AfterUnpairingTheLinkGetsNothingThrough) {
  Service s(dir / "db", io);
  int routed = 0;
  s.packets.on("kdeconnect.clipboard", [&](const IncomingPacket&) { ++routed; });
  std::vector<std::string> unpaired;
  s.devices.on_unpaired([&](const std::string& id) { unpaired.push_back(id); });
  auto link = std::make_shared<RecordingLink>("p4");
  ASSERT_TRUE(s.devices.approve(ask(s, link)).ok());
  // Kept across the unpairing, so that a late packet can still be delivered to the same object
  // below.
  auto device = s.devices.device("p4");
  device->on_packet(*link, "kdeconnect.clipboard", {{"content", "a"}});
  EXPECT_EQ(routed, 1);

  ASSERT_TRUE(s.devices.unpair("p4").ok());
  EXPECT_EQ(unpaired, std::vector<std::string>{"p4"});
  EXPECT_TRUE(link->saw(kPairNo));
  // The phone is told "no" first and the link is marked unpaired after it, so this entry comes
  // last.
  EXPECT_EQ(link->log.back(), "unpaired");
  link->log.clear();
  device->on_packet(*link, "kdeconnect.clipboard", {{"content", "b"}});
  EXPECT_EQ(routed, 1);
  // The late packet is not routed; its only effect is one more "no" to the phone.
  EXPECT_EQ(link->log, std::vector<std::string>{kPairNo});
  EXPECT_EQ(s.devices.unpair("p4").error().kind, ErrorKind::not_found);
  EXPECT_TRUE(s.store.trusted().empty());
}

TEST_F(DeviceRegistryTest, ThePhoneUnpairingItselfRemovesTheDevice) {
  Service s(dir / "db", io);
  auto link = std::make_shared<RecordingLink>("p5");
  ASSERT_TRUE(s.devices.approve(ask(s, link)).ok());
  ASSERT_EQ(s.devices.list().size(), 1u);
  // The value is the string "false", not a boolean, and must still count as an unpairing.
  s.devices.device("p5")->on_packet(*link, "kdeconnect.pair", {{"pair", "false"}});
  EXPECT_TRUE(s.devices.list().empty());
  // Only the pairing ends; the link itself stays open.
  EXPECT_FALSE(link->closed);
  EXPECT_TRUE(s.store.trusted().empty());
}

TEST_F(DeviceRegistryTest, APairedPhoneAskingAgainIsConfirmedWithoutAPrompt) {
  Service s(dir / "db", io);
  auto link = std::make_shared<RecordingLink>("p6");
  ASSERT_TRUE(s.devices.approve(ask(s, link)).ok());
  s.events.published.clear();
  link->log.clear();
  s.devices.device("p6")->on_packet(*link, "kdeconnect.pair", {{"pair", true}});
  // Comparing the whole log proves that exactly one answer went out and nothing else.
  EXPECT_EQ(link->log, std::vector<std::string>{kPairYes});
  EXPECT_TRUE(s.events.published.empty());
}

TEST(PairingCodes, AWatchedCodeOutlivesItsCreationWindow) {
  PairingCodes codes(std::chrono::seconds(2));
  auto token = codes.make_qr_payload()["pairing_token"].get<std::string>();
  // Polled twice a second for longer than its lifetime: still valid.
  for (int i = 0; i < 7; ++i) {
    // Seven polls reach 3.5 s against a lifetime of 2 s, so the code survives only if each status
    // call renews it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(codes.status(token)) << "after " << (i + 1) * 500 << " ms";
  }
  // Claiming without naming a token yields the outstanding code.
  EXPECT_EQ(codes.claim(std::nullopt), token);
  // Left alone for longer than its lifetime: gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // 2.5 s without a poll exceeds the 2 s lifetime. Asking any sooner would have renewed the code.
  EXPECT_FALSE(codes.status(token));
}

TEST(PairingCodes, ExpiredCodeIsUnknown) {
  // With a lifetime of zero the code has expired by the first look, and it gets the same empty
  // answer as a token that never existed.
  PairingCodes codes(std::chrono::seconds(0));
  auto token = codes.make_qr_payload()["pairing_token"].get<std::string>();
  EXPECT_FALSE(codes.status(token));
  EXPECT_FALSE(codes.status("nonsense"));
}

TEST(PairingCodes, PayloadContributorsAddMembers) {
  PairingCodes codes;
  // A contributor edits the payload in place, which is also how LanLinks adds its addresses and
  // port.
  codes.add_payload_contributor([](json& p) { p["tcp_port"] = 1716; });
  auto a = codes.make_qr_payload();
  auto b = codes.make_qr_payload();
  EXPECT_EQ(a["tcp_port"], 1716);
  EXPECT_NE(a["pairing_token"], b["pairing_token"]);
}

}  // namespace
}  // namespace halcyra::core
