/*
 * Runs both ends of a transfer in one process, with real TLS over loopback. The transfer tests
 * queue an offer and its fetches on the fixture's io_context, where nothing proceeds until run()
 * drives them together. Results come back through callbacks into local variables, which are
 * captured by reference and so must live until run() has returned. Between two runs in one test
 * the context needs a restart().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "link_handshake.h"
#include "payload_fetch.h"
#include "payload_offer.h"

namespace halcyra::link {
namespace {

using namespace std::chrono_literals;
using Status = PayloadResult::Status;

// Two devices, each with its own credentials, on one io_context: "pc" offers, "phone" fetches.
class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halcyra-payload-XXXXXX";
    // mkdtemp writes the final name into the array, which is why it cannot be a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pc_ = load_or_create_credentials(dir_ / "pc");
    phone_ = load_or_create_credentials(dir_ / "phone");
    stranger_ = load_or_create_credentials(dir_ / "stranger");
    pc_tls_ = make_tls_context(pc_);
    phone_tls_ = make_tls_context(phone_, true);
    stranger_tls_ = make_tls_context(stranger_);
    // Port 0 lets the system pick a free one for each offer, so tests do not compete for the fixed
    // range.
    options_.first_port = 0;
    options_.last_port = 0;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Relies on options_ as they are at the call, so a test changes its timeouts or ports before
  // asking for an offer.
  std::shared_ptr<PayloadOffer> offer(X509* pinned) {
    std::string error;
    auto o = PayloadOffer::listen(io_, pc_tls_, pinned, options_, error);
    EXPECT_TRUE(o) << error;
    return o;
  }

  tcp::endpoint at(const std::shared_ptr<PayloadOffer>& o) {
    return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(o->port())};
  }

  // A source of `total` bytes of a known pattern.
  static PayloadOffer::Source pattern(std::uint64_t total, std::shared_ptr<std::uint64_t> pos) {
    return [total, pos](char* buf, std::size_t size) -> std::optional<std::size_t> {
      // Gives 0 once all bytes are out, which send() takes as the end of the data. The position is
      // behind a shared pointer, so copies of the source go on from the same place.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, total - *pos));
      // The values repeat every 251 bytes, which does not divide the chunk size, so a lost or
      // doubled chunk is noticed. Byte 262144, the first of the second chunk, is 198, while a
      // repeat of the first chunk would put 0 there.
      for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((*pos + i) * 7 % 251);
      *pos += n;
      return n;
    };
  }

  // An empty string passes as well, so the length has to be checked separately.
  static bool is_pattern(const std::string& data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] != static_cast<char>(i * 7 % 251)) return false;
    }
    return true;
  }

  // Returns as soon as no work is left; the 60 seconds only keep a hung transfer from blocking the
  // test run.
  void run() { io_.run_for(60s); }

  std::filesystem::path dir_;
  Credentials pc_, phone_, stranger_;
  std::shared_ptr<asio::ssl::context> pc_tls_, phone_tls_, stranger_tls_;
  PayloadOfferOptions options_;
  // Declared last and so destroyed first: coroutines still suspended in it are gone before the TLS
  // contexts and credentials they use.
  asio::io_context io_;
};

TEST_F(PayloadTest, SizedAndOpenEndedTransfersArriveWholeWithProgress) {
  struct Case {
    std::uint64_t bytes;
    bool announce_size;
  };
  // In chunks of 256 KiB the first case is 20 full ones and 17 bytes, the second 12 and a single
  // byte. The second announces no size, so its end is known only from the source running dry and
  // the connection closing.
  for (Case c :
       {Case{5 * 1024 * 1024 + 17, true}, Case{3 * 1024 * 1024 + 1, false}, Case{1, true}}) {
    SCOPED_TRACE(c.bytes);
    auto o = offer(phone_.cert.get());
    std::optional<std::uint64_t> size;
    if (c.announce_size) size = c.bytes;
    std::vector<std::uint64_t> sent_progress;
    PayloadResult sent, got;
    o->start(
        pattern(c.bytes, std::make_shared<std::uint64_t>(0)), size,
        [&](std::uint64_t n) { sent_progress.push_back(n); }, [&](auto& r) { sent = r; });
    std::string data;
    std::uint64_t last_progress = 0;
    PayloadFetch::start(
        io_, phone_tls_, pc_.cert.get(), at(o), size,
        [&](const char* p, std::size_t n) {
          data.append(p, n);
          return true;
        },
        [&](std::uint64_t n) { last_progress = n; }, [&](auto& r) { got = r; });
    run();
    // A context that has run out of work stays stopped, and the next case would not move without
    // this.
    io_.restart();
    EXPECT_EQ(sent.status, Status::done) << sent.error;
    EXPECT_EQ(got.status, Status::done) << got.error;
    EXPECT_EQ(sent.bytes, c.bytes);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(data.size(), c.bytes);
    EXPECT_TRUE(is_pattern(data));
    EXPECT_EQ(last_progress, c.bytes);
    ASSERT_FALSE(sent_progress.empty());
    EXPECT_EQ(sent_progress.back(), c.bytes);
    if (c.bytes > 1024 * 1024) {
      EXPECT_GT(sent_progress.size(), 2u);  // seen mid-way
    }
  }
}

TEST_F(PayloadTest, OnlyThePinnedCertificateIsLetInEitherWay) {
  // The offer waits for its phone: a stranger is turned away and the window then runs out.
  options_.connect_window = 1500ms;
  auto o = offer(phone_.cert.get());
  PayloadResult sent, stranger_got, control;
  o->start(pattern(1000, std::make_shared<std::uint64_t>(0)), 1000, nullptr,
           [&](auto& r) { sent = r; });
  PayloadFetch::start(
      io_, stranger_tls_, pc_.cert.get(), at(o), 1000,
      [](const char*, std::size_t) { return true; }, nullptr, [&](auto& r) { stranger_got = r; });
  // The control: the same stranger is let in where it is the pinned device.
  auto other = offer(stranger_.cert.get());
  // Shows that the refusal above comes from the pin and not from something else about the
  // stranger's credentials.
  other->start(pattern(1000, std::make_shared<std::uint64_t>(0)), 1000, nullptr, [](auto&) {});
  PayloadFetch::start(
      io_, stranger_tls_, pc_.cert.get(), at(other), 1000,
      [](const char*, std::size_t) { return true; }, nullptr, [&](auto& r) { control = r; });
  // And a fetch refuses a sender whose certificate is not the pinned one.
  std::string pinned_error;
  auto third = offer(stranger_.cert.get());
  third->start(pattern(10, std::make_shared<std::uint64_t>(0)), 10, nullptr, [](auto&) {});
  // The offer would accept this client, whose certificate it has pinned. The fetch expects the
  // phone's certificate but meets the pc's, so the refusal can only come from the receiving side.
  PayloadFetch::start(
      io_, stranger_tls_, phone_.cert.get(), at(third), 10,
      [](const char*, std::size_t) { return true; }, nullptr,
      [&](auto& r) { pinned_error = r.error; });
  run();
  EXPECT_EQ(sent.status, Status::failed);
  // The window of 1500 ms is rounded up to whole seconds in the message.
  EXPECT_NE(sent.error.find("did not fetch it within 2 s"), std::string::npos) << sent.error;
  EXPECT_EQ(sent.bytes, 0u);
  EXPECT_EQ(stranger_got.status, Status::failed);
  // The stranger had the right pin for the offer, so it may have gone as far as reading; no byte
  // may have reached it even then.
  EXPECT_EQ(stranger_got.bytes, 0u);
  EXPECT_EQ(control.status, Status::done) << control.error;
  EXPECT_NE(pinned_error.find("pinned"), std::string::npos) << pinned_error;
}

TEST_F(PayloadTest, StrangersOnThePortDoNotKeepThePhoneOut) {
  // One connects and says nothing, one is not the pinned device; both come before the phone.
  options_.handshake_timeout = 1s;
  auto o = offer(phone_.cert.get());
  PayloadResult sent, stranger_got, got;
  o->start(pattern(1000, std::make_shared<std::uint64_t>(0)), 1000, nullptr,
           [&](auto& r) { sent = r; });
  tcp::socket silent(io_);
  // A plain TCP connect succeeds before the offer accepts anything, as the system completes it
  // from the listen queue. No TLS hello ever follows, so an offer that took one connection at a
  // time would be stuck on it.
  silent.connect(at(o));
  PayloadFetch::start(
      io_, stranger_tls_, pc_.cert.get(), at(o), 1000,
      [](const char*, std::size_t) { return true; }, nullptr, [&](auto& r) { stranger_got = r; });
  std::string data;
  PayloadFetch::start(
      io_, phone_tls_, pc_.cert.get(), at(o), 1000,
      [&](const char* p, std::size_t n) {
        data.append(p, n);
        return true;
      },
      nullptr, [&](auto& r) { got = r; });
  run();
  EXPECT_EQ(sent.status, Status::done) << sent.error;
  EXPECT_EQ(got.status, Status::done) << got.error;
  EXPECT_EQ(data.size(), 1000u);
  EXPECT_EQ(stranger_got.status, Status::failed);
  EXPECT_EQ(stranger_got.bytes, 0u);
}

TEST_F(PayloadTest, CancelMidWayClosesTheConnection) {
  auto o = offer(phone_.cert.get());
  const std::uint64_t total = 64ull * 1024 * 1024;
  PayloadResult sent, got;
  o->start(
      pattern(total, std::make_shared<std::uint64_t>(0)), total,
      [&](std::uint64_t n) {
        // Cancels from inside send(), on the eighth chunk, when 8 times 262144 bytes make exactly
        // 2 MiB. The loop notices it after its next call to the source.
        if (n >= 2 * 1024 * 1024) o->cancel();
      },
      [&](auto& r) { sent = r; });
  PayloadFetch::start(
      io_, phone_tls_, pc_.cert.get(), at(o), total, [](const char*, std::size_t) { return true; },
      nullptr, [&](auto& r) { got = r; });
  run();
  EXPECT_EQ(sent.status, Status::cancelled);
  EXPECT_LT(sent.bytes, total);
  // The receiver was not the one to cancel, so to it this is a transfer closed too early.
  EXPECT_EQ(got.status, Status::failed);
  EXPECT_NE(got.error.find("closed the transfer"), std::string::npos) << got.error;
  EXPECT_LT(got.bytes, total);

  // The receiving side may cancel as well.
  io_.restart();
  auto again = offer(phone_.cert.get());
  PayloadResult sent2, got2;
  again->start(pattern(total, std::make_shared<std::uint64_t>(0)), total, nullptr,
               [&](auto& r) { sent2 = r; });
  // Declared ahead of the call because the progress callback refers to it. The callback first runs
  // inside run(), by which time the pointer is set.
  std::shared_ptr<PayloadFetch> fetch;
  fetch = PayloadFetch::start(
      io_, phone_tls_, pc_.cert.get(), at(again), total,
      [](const char*, std::size_t) { return true; },
      [&](std::uint64_t n) {
        if (n >= 1024 * 1024) fetch->cancel();
      },
      [&](auto& r) { got2 = r; });
  run();
  EXPECT_EQ(got2.status, Status::cancelled);
  // The sender learns of the other side's cancel only through a write that fails.
  EXPECT_EQ(sent2.status, Status::failed);
  EXPECT_NE(sent2.error.find("connection broke"), std::string::npos) << sent2.error;
}

TEST_F(PayloadTest, ShortDataAndStalledReadersFailWithAReason) {
  // The sender's data ends before the announced size.
  auto o = offer(phone_.cert.get());
  PayloadResult sent, got;
  // The source holds 1000 bytes and 5000 are announced: the first read gives 1000, the second
  // gives 0 with 4000 still owed, and the offer fails.
  o->start(pattern(1000, std::make_shared<std::uint64_t>(0)), 5000, nullptr,
           [&](auto& r) { sent = r; });
  PayloadFetch::start(
      io_, phone_tls_, pc_.cert.get(), at(o), 5000, [](const char*, std::size_t) { return true; },
      nullptr, [&](auto& r) { got = r; });
  run();
  EXPECT_EQ(sent.status, Status::failed);
  EXPECT_NE(sent.error.find("ended after 1000 of 5000"), std::string::npos) << sent.error;
  EXPECT_EQ(got.status, Status::failed);
  // What did arrive is still counted, although the transfer failed.
  EXPECT_EQ(got.bytes, 1000u);
  EXPECT_NE(got.error.find("1000 of 5000"), std::string::npos) << got.error;

  // A sink that cannot keep the bytes ends the fetch.
  io_.restart();
  auto full = offer(phone_.cert.get());
  full->start(pattern(1000, std::make_shared<std::uint64_t>(0)), 1000, nullptr, [](auto&) {});
  PayloadResult refused;
  // The sink refuses the very first chunk, which must end the fetch although the connection itself
  // is fine.
  PayloadFetch::start(
      io_, phone_tls_, pc_.cert.get(), at(full), 1000,
      [](const char*, std::size_t) { return false; }, nullptr, [&](auto& r) { refused = r; });
  run();
  EXPECT_EQ(refused.status, Status::failed);
  EXPECT_NE(refused.error.find("could not be stored"), std::string::npos) << refused.error;
}

TEST_F(PayloadTest, FirstFreePortOfTheRangeAndNoneLeft) {
  // Find two adjacent free ports to use as the whole range.
  int first = 0;
  for (int p = 40000; p < 60000 && !first; p += 2) {
    // Both acceptors close at the end of each round, so the pair found is free again for the
    // offers below.
    tcp::acceptor a(io_), b(io_);
    boost::system::error_code e1, e2;
    a.open(tcp::v4());
    b.open(tcp::v4());
    a.bind({asio::ip::address_v4::any(), static_cast<unsigned short>(p)}, e1);
    b.bind({asio::ip::address_v4::any(), static_cast<unsigned short>(p + 1)}, e2);
    if (!e1 && !e2) first = p;
  }
  ASSERT_NE(first, 0);
  options_.first_port = first;
  options_.last_port = first + 1;
  // Both offers have to stay alive, as each holds its port for as long as its acceptor is open.
  auto a = offer(phone_.cert.get());
  auto b = offer(phone_.cert.get());
  EXPECT_EQ(a->port(), first);
  EXPECT_EQ(b->port(), first + 1);
  std::string error;
  EXPECT_FALSE(PayloadOffer::listen(io_, pc_tls_, phone_.cert.get(), options_, error));
  EXPECT_NE(error.find("no free TCP port"), std::string::npos) << error;
  // A cancelled offer gives its port back.
  a->cancel();
  // cancel() closes the listener on the spot, so the port is free without running the context. The
  // offer was not started, so there is no result to wait for either.
  EXPECT_TRUE(PayloadOffer::listen(io_, pc_tls_, phone_.cert.get(), options_, error));
}

}  // namespace
}  // namespace halcyra::link
