/*
 * Publishes small hand-made H.264 messages to a relay and checks which of them each joined viewer
 * receives, and in what order. The test viewers record what arrives and report a backlog the test
 * sets, so a slow viewer needs no real queue or timing. The expectations follow one rule: size and
 * parameter sets go first, then nothing until a key frame, then deltas for as long as the viewer
 * keeps up. Results are checked straight after the calls, so delivery has to happen inside join()
 * and publish().
 */
#include "screen_relay.h"

#include <gtest/gtest.h>

#include <vector>

namespace halcyra::features {
namespace {

H264Message message(std::string bytes, std::optional<PictureSize> size = std::nullopt) {
  H264Message m;
  // The scan has to come before bytes is moved into the shared buffer below.
  m.scan = scan_h264(bytes);
  m.size = size;
  m.bytes = std::make_shared<const std::string>(std::move(bytes));
  return m;
}

// The explicit length of 12 is needed because the data starts with zero bytes: built from the bare
// literal, the string would be empty.
const H264Message kParams = message(
    std::string("\x00\x00\x00\x01\x67\x42\x00\x00\x00\x01\x68\xCE", 12), PictureSize{720, 1600});
const H264Message kKey = message(std::string("\x00\x00\x01\x65\x88\x84", 6));
const H264Message kDelta = message(std::string("\x00\x00\x01\x41\x9A\x02", 6));

// A viewer whose queue the test controls.
struct TestViewer {
  // got and binary grow together, so one index describes one delivery. Pointers are kept, so a
  // test can compare buffers by address.
  std::vector<std::shared_ptr<const std::string>> got;
  std::vector<bool> binary;
  std::size_t backlog = 0;
  // Both callbacks hold this, so the TestViewer must stay where it is for as long as the relay may
  // call them.
  ScreenRelay::Viewer viewer() {
    return {[this](const std::shared_ptr<const std::string>& d, bool b) {
              got.push_back(d);
              binary.push_back(b);
            },
            [this] { return backlog; }};
  }
  // What arrived, by name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // A text message stands for itself, so the meta JSON is compared in full. A binary one that
      // matches neither params nor key counts as a delta.
      if (!binary[i])
        out.push_back(*got[i]);
      else if (*got[i] == *kParams.bytes)
        out.push_back("params");
      else if (*got[i] == *kKey.bytes)
        out.push_back("key");
      else
        out.push_back("delta");
    }
    return out;
  }
};

const std::string kMeta = R"({"height":1600,"type":"meta","width":720})";

TEST(ScreenRelay, EveryViewerSharesTheSameBuffer) {
  ScreenRelay relay;
  TestViewer a, b;
  relay.join(a.viewer());
  relay.join(b.viewer());
  relay.publish(kParams);
  relay.publish(kKey);
  relay.publish(kDelta);
  EXPECT_EQ(a.names(), (std::vector<std::string>{kMeta, "params", "key", "delta"}));
  EXPECT_EQ(b.names(), a.names());
  for (std::size_t i = 0; i < a.got.size(); ++i) {
    if (a.binary[i]) {
      EXPECT_EQ(a.got[i].get(), b.got[i].get()) << "message " << i << " copied";
    }
  }
  EXPECT_EQ(a.got[3].get(), kDelta.bytes.get());
  // The key frame and the delta make two; the parameter sets do not count as a picture.
  EXPECT_EQ(relay.pictures(), 2u);
}

TEST(ScreenRelay, ALateViewerGetsSizeAndParameterSetsThenWaitsForAKeyFrame) {
  int asked = 0;
  ScreenRelay relay([&] { ++asked; });
  relay.publish(kParams);
  relay.publish(kKey);
  relay.publish(kDelta);
  TestViewer late;
  relay.join(late.viewer());
  EXPECT_EQ(asked, 1) << "the source is asked for a key frame";
  // Dropped for the late viewer, which has no key frame yet.
  relay.publish(kDelta);
  relay.publish(kKey);
  relay.publish(kDelta);
  EXPECT_EQ(late.names(), (std::vector<std::string>{kMeta, "params", "key", "delta"}));
}

TEST(ScreenRelay, AViewerBehindMissesDeltasUntilTheNextKeyFrameWithoutHoldingUpOthers) {
  int asked = 0;
  ScreenRelay relay([&] { ++asked; });
  TestViewer slow, fast;
  relay.join(slow.viewer());
  relay.join(fast.viewer());
  relay.publish(kParams);
  relay.publish(kKey);
  slow.backlog = ScreenRelay::kDeltaBacklog + 1;
  relay.publish(kDelta);
  slow.backlog = 0;  // caught up, but a delta now would not decode
  relay.publish(kDelta);
  relay.publish(kKey);
  relay.publish(kDelta);
  EXPECT_EQ(slow.names(), (std::vector<std::string>{kMeta, "params", "key", "key", "delta"}));
  EXPECT_EQ(fast.names(),
            (std::vector<std::string>{kMeta, "params", "key", "delta", "delta", "key", "delta"}));
  // Two joins and two missed deltas lead to a single request in all.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(relay.skipped(), 2u);
}

TEST(ScreenRelay, FarBehindEvenKeyFramesWait) {
  ScreenRelay relay;
  TestViewer stuck;
  relay.join(stuck.viewer());
  relay.publish(kParams);
  stuck.backlog = ScreenRelay::kKeyBacklog + 1;
  for (int i = 0; i < 10; ++i) {
    relay.publish(kKey);
    relay.publish(kDelta);
  }
  EXPECT_EQ(stuck.names(), (std::vector<std::string>{kMeta, "params"}));
}

// What a viewer there from the start gets of a stream, by what the source published.
struct PublishCase {
  const char* name;
  std::vector<const H264Message*> published;
  std::vector<std::string> got;
  // Counts pictures the relay took, delivered or not: the last case expects 3 although the viewer
  // gets 2, because the delta ahead of the key frame counts too.
  std::uint64_t pictures;
};
void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }
class RelayPublish : public testing::TestWithParam<PublishCase> {};
TEST_P(RelayPublish, ReachesTheViewer) {
  ScreenRelay relay;
  TestViewer v;
  relay.join(v.viewer());
  for (const auto* m : GetParam().published) relay.publish(*m);
  EXPECT_EQ(v.names(), GetParam().got);
  EXPECT_EQ(relay.pictures(), GetParam().pictures);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayPublish,
    testing::Values(PublishCase{"pictures_before_any_parameter_sets_reach_nobody",
                                {&kKey, &kKey, &kDelta, &kParams, &kKey},
                                {kMeta, "params", "key"},
                                1},
                    PublishCase{"a_stream_of_nothing_but_pictures_reaches_nobody",
                                std::vector<const H264Message*>(50, &kKey),
                                {},
                                0},
                    PublishCase{"deltas_wait_for_the_first_key_frame",
                                {&kParams, &kDelta, &kKey, &kDelta},
                                {kMeta, "params", "key", "delta"},
                                3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenRelay, AResetForgetsTheStreamAndALeftViewerGetsNothing) {
  ScreenRelay relay;
  TestViewer gone, stays;
  auto id = relay.join(gone.viewer());
  relay.join(stays.viewer());
  relay.publish(kParams);
  relay.publish(kKey);
  relay.leave(id);
  relay.reset();
  EXPECT_FALSE(relay.size());
  relay.publish(kDelta);  // a new stream starts with a delta: nobody can decode it
  TestViewer next;
  relay.join(next.viewer());
  // After a reset no size or parameter sets are left to greet a new viewer with.
  EXPECT_TRUE(next.names().empty());
  EXPECT_EQ(gone.names().size(), 3u);
  EXPECT_EQ(stays.names(), (std::vector<std::string>{kMeta, "params", "key"}));
}

}  // namespace
}  // namespace halcyra::features
