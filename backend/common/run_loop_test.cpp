#include "common/run_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <string>
#include <stdexcept>

namespace halcyra {
namespace {

TEST(RunLoop, AThrowingHandlerEndsOnlyItself) {
  boost::asio::io_context io;
  std::string log;
  int ran = 0;
  boost::asio::post(io, [&] { ++ran; });
  boost::asio::post(io, [] { throw std::length_error("field value too large"); });
  boost::asio::post(io, [&] { ++ran; });
  boost::asio::post(io, [] { throw 42; });
  boost::asio::post(io, [&] { ++ran; });
  run_until_stopped(io, [&](std::string_view what) { log.append(what).append("\n"); });
  EXPECT_EQ(ran, 3);
  EXPECT_NE(log.find("field value too large"), std::string::npos);
}

TEST(RunLoop, ReturnsWhenStopped) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  boost::asio::post(io, [&] { io.stop(); });
  run_until_stopped(io);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace halcyra
