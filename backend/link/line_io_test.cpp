/*
 * Feeds bytes through a connected pair of local sockets and checks how read_line cuts them into
 * lines and how reading ends. One coroutine writes the whole input while another collects lines on
 * the same io_context, so an input too big for the socket's buffer still gets through. A table
 * covers limits and line endings, then two inputs are checked for their contents.
 */
#include "line_io.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace halcyra::link;

// Everything `input` holds, as read_line returns it, and how reading ended.
struct Read {
  std::vector<std::string> lines;
  LineError end = LineError::none;
};

Read read_all(const std::string& input, std::size_t max) {
  asio::io_context io;
  asio::local::stream_protocol::socket writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  Read read;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(writer, asio::buffer(input), asio::use_awaitable);
        // Closing ends the stream; otherwise the reader would wait on after the last line and
        // io.run() would not return.
        writer.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // One buffer serves every call, because a read can bring in bytes of the lines after it.
        LineBuffer buffer;
        for (;;) {
          LineResult r = co_await read_line(reader, buffer, max);
          if (!r.line) {
            read.end = r.error;
            co_return;
          }
          read.lines.push_back(std::move(*r.line));
        }
      },
      asio::detached);
  io.run();
  return read;
}

TEST(LineIo, SplitsLinesAcrossReadsAndRefusesTooLongOnes) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += std::to_string(i % 10) + "\n";
  struct Case {
    const char* name;
    std::string input;
    std::size_t max;
    std::size_t lines;
    LineError end;
  } cases[] = {
      {"short lines, CR LF and empty ones", "a\r\n\nbb\nccc\n", 8, 4, LineError::closed},
      {"a line at the limit", std::string(8, 'x') + "\n", 8, 1, LineError::closed},
      {"a line over the limit", std::string(9, 'x') + "\n", 8, 0, LineError::too_long},
      {"no newline before the limit", std::string(100, 'x'), 8, 0, LineError::too_long},
      {"a line longer than one read", std::string(200000, 'x') + "\nend\n", 300000, 2,
       LineError::closed},
      {"many short lines in each read", many, 8, 100000, LineError::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = read_all(c.input, c.max);
    EXPECT_EQ(r.lines.size(), c.lines);
    EXPECT_EQ(r.end, c.end);
  }
  Read first = read_all("a\r\n\nbb\nccc\n", 8);
  EXPECT_EQ(first.lines, (std::vector<std::string>{"a", "", "bb", "ccc"}));
  Read counted = read_all(many, 8);
  ASSERT_EQ(counted.lines.size(), 100000u);
  EXPECT_EQ(counted.lines[99999], "9");
  EXPECT_EQ(counted.lines[12345], "5");
}

}  // namespace
