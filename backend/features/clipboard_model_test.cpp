/*
 * Checks which exchanges ClipboardModel records, how it words them and when it calls its hook,
 * each test on a fresh model. Packets and sends are given a fixed time, so the recorded time and
 * the comparison with a phone's timestamp are exact.
 */
#include "clipboard_model.h"

#include <gtest/gtest.h>

#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1797334864492));

TEST(ClipboardModel, NothingSyncedAnswersNull) {
  ClipboardModel m;
  EXPECT_TRUE(body_of(m.last_sync()).is_null());
}

TEST(ClipboardModel, PhoneClipBecomesAReceivedRecordWithOneLinePreview) {
  ClipboardModel m;
  m.on_packet("phone1", "kdeconnect.clipboard", {{"content", "line one\nline two"}}, kNow);
  auto body = body_of(m.last_sync());
  EXPECT_EQ(body["direction"], "received");
  EXPECT_EQ(body["preview"], "line one line two");
  EXPECT_EQ(body["synced_at"], "2026-12-15T11:41:04.492Z");
  EXPECT_EQ(body["device_id"], "phone1");
}

TEST(ClipboardModel, TellsOfEachExchangeEitherWay) {
  ClipboardModel m;
  std::vector<std::string> told;
  m.set_on_change([&told](const std::string& device, const std::string& direction) {
    told.push_back(device + " " + direction);
  });
  m.on_packet("phone1", "kdeconnect.clipboard", {{"content", "a"}}, kNow);
  // Timestamp 1 lies far before kNow, the time of the record made just above, so neither the
  // record nor the hook sees this clip.
  m.on_packet("phone1", "kdeconnect.clipboard.connect", {{"content", "old"}, {"timestamp", 1}},
              kNow);  // older than ours: nothing changed
  m.record_sent("phone2", "b", kNow);
  EXPECT_EQ(told, (std::vector<std::string>{"phone1 received", "phone2 sent"}));
}

TEST(ClipboardModel, LongClipIsCutInThePreview) {
  ClipboardModel m;
  m.record_sent("phone1", std::string(500, 'x'), kNow);
  auto body = body_of(m.last_sync());
  EXPECT_EQ(body["direction"], "sent");
  // The ellipsis comes on top of the 80 characters kept and shows that the clip was cut.
  EXPECT_EQ(body["preview"], std::string(ClipboardModel::kPreviewChars, 'x') + "…");
}

struct ConnectCase {
  nlohmann::json body;
  bool recorded;
};
class ClipboardConnectTest : public testing::TestWithParam<ConnectCase> {};
TEST_P(ClipboardConnectTest, OnlyNewerClipsOnConnectCount) {
  ClipboardModel m;
  m.record_sent("phone1", "ours", kNow);
  m.on_packet("phone1", "kdeconnect.clipboard.connect", GetParam().body, kNow);
  // The direction tells which record survived: "sent" is the one made first, "received" means the
  // connect packet replaced it.
  EXPECT_EQ(body_of(m.last_sync())["direction"], GetParam().recorded ? "received" : "sent");
}
// The first case fails on its empty content and zero time, the second is older than kNow, and the
// third is 135507 ms later. Its timestamp is a string, which must be read as a number too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipboardConnectTest,
    testing::Values(ConnectCase{{{"content", ""}, {"timestamp", 0}}, false},
                    ConnectCase{{{"content", "old"}, {"timestamp", 1000}}, false},
                    ConnectCase{{{"content", "new"}, {"timestamp", "1797334999999"}}, true}));

TEST(ClipboardModel, ClearDropsTheRecord) {
  ClipboardModel m;
  m.on_packet("phone1", "kdeconnect.clipboard", {{"content", "x"}}, kNow);
  EXPECT_TRUE(m.clear().ok());
  EXPECT_TRUE(body_of(m.last_sync()).is_null());
}

}  // namespace
}  // namespace halcyra::features
