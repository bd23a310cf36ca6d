/*
 * Runs ChildProcessComponent against real fixture scripts and checks the outcome through /proc, so
 * it needs Linux and live processes. A test that cares how a child ends drains its event stream
 * with collect(), which returns once the stream is exhausted. FIXTURE_PID_DIR is set to a fresh
 * directory before anything is spawned, and the tests read process ids from files that appear
 * there. running(), parent_of() and comm() then show what became of those processes.
 */
#include "core/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace halcyra {
namespace {

namespace asio = boost::asio;

std::string fixture(const char* name) {
  return std::string(HALCYRA_SUPERVISOR_FIXTURES) + "/" + name;
}

std::vector<ChildEvent> collect(ChildEventStream& events) {
  // The coroutine refers to this promise and to `events` on the caller's side, so the function
  // must not return before set_value() has run; get() blocks until then. An empty result from
  // next() marks the end of the stream and stops the loop.
  std::promise<std::vector<ChildEvent>> done;
  asio::co_spawn(
      events.executor(),
      [&]() -> asio::awaitable<void> {
        std::vector<ChildEvent> seen;
        while (auto event = co_await events.next()) seen.push_back(std::move(*event));
        done.set_value(std::move(seen));
      },
      asio::detached);
  auto future = done.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

std::string stat_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  return text;
}

// The name field is in parentheses and may itself contain spaces or ")", so the scan starts at the
// last ")". A space, the state letter and another space follow it, which puts the parent id four
// characters on: in "42 (sh) S 17" that is "17". The process must still exist.
pid_t parent_of(pid_t pid) {
  const std::string text = stat_of(pid);
  return std::atoi(text.substr(text.rfind(')') + 4).c_str());
}

// The kernel keeps at most 15 characters of this name; "halcyra-keeper" has 14, so it can be
// compared whole.
std::string comm(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// A zombie keeps its stat entry until it is reaped, so a readable entry alone does not mean the
// process is alive. The state letter, two characters after the last ")", decides.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const char state = text[text.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/halcyra-child-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("FIXTURE_PID_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  ChildProcessComponent component_;
  std::string dir_;
};

TEST_F(ChildProcessTest, EndIsReportedAfterEveryLineEvenWhileADescendantHoldsThePipes) {
  const auto started = std::chrono::steady_clock::now();
  auto spawned = component_.spawn({fixture("holds_pipe.sh"), {}});
  ASSERT_TRUE(spawned) << spawned.error;
  const auto events = collect(*spawned.value->events);
  // The time bound is what shows that the end did not wait for the pipes to close; the event
  // checks below would pass either way.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].bytes, "first\n");
  // The output's last line has no newline and must still arrive as a line, ahead of the terminated
  // event.
  EXPECT_EQ(events[1].bytes, "last");
  EXPECT_EQ(events[1].kind, ChildEvent::Kind::stdout_line);
  EXPECT_EQ(events[2].kind, ChildEvent::Kind::terminated);
  EXPECT_EQ(events[2].exit_code, 5);

  // The holder was orphaned onto the keeper, not onto init; the tree kill of
  // the ended child's id still finds it, without signalling the id itself.
  std::ifstream holder_file(dir_ + "/holder");
  pid_t holder = 0;
  ASSERT_TRUE(holder_file >> holder);
  EXPECT_EQ(comm(parent_of(holder)), "halcyra-keeper");
  const auto outcome = spawned.value->handle->kill_tree();
  EXPECT_TRUE(outcome.ran);
  // The child itself has already ended, so the status is ESRCH although the kill ran and reached
  // the descendant.
  EXPECT_EQ(outcome.status, static_cast<std::uint32_t>(ESRCH));
  EXPECT_FALSE(running(holder));
}

TEST_F(ChildProcessTest, SignalledEndHasNoExitCodeAndTerminateAfterTheEndFails) {
  auto spawned = component_.spawn({fixture("sleeper.sh"), {}});
  ASSERT_TRUE(spawned) << spawned.error;
  auto& handle = spawned.value->handle;
  const pid_t pid = static_cast<pid_t>(handle->pid());
  EXPECT_TRUE(running(pid));
  // The handle is moved while the child runs, so the calls on `copy` below also show that it still
  // works under a new owner.
  std::unique_ptr<ChildHandle> copy = std::move(handle);
  kill(pid, SIGTERM);
  const auto events = collect(*spawned.value->events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ChildEvent::Kind::terminated);
  EXPECT_FALSE(events[0].exit_code.has_value());
  EXPECT_EQ(copy->kill_tree().status, static_cast<std::uint32_t>(ESRCH));
  // terminate() takes the handle over, and a value in its result means failure.
  EXPECT_TRUE(ChildHandle::terminate(std::move(copy)).has_value());
}

TEST_F(ChildProcessTest, TreeKillEndsEveryDescendantAndNothingElse) {
  auto spawned = component_.spawn({fixture("tree.sh"), {}});
  ASSERT_TRUE(spawned) << spawned.error;
  // A program the host starts itself, as when it opens a link.
  const pid_t own = fork();
  // _exit skips the exit handlers and stdio buffers that the forked copy shares with the test
  // process.
  if (own == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<pid_t> tree;
  for (const char* name : {"backend", "child", "middle", "grandchild", "daemon"}) {
    pid_t pid = 0;
    // Waits up to 200 times 25 ms, five seconds, for each name. A file that is absent or still
    // empty fails the extraction and is tried again.
    for (int i = 0; i < 200 && pid == 0; ++i) {
      std::ifstream file(dir_ + "/" + name);
      if (!(file >> pid)) {
        pid = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    ASSERT_NE(pid, 0) << name;
    tree.push_back(pid);
  }
  const auto outcome = spawned.value->handle->kill_tree();
  EXPECT_TRUE(outcome.ran) << outcome.error;
  EXPECT_EQ(outcome.status, 0u) << outcome.diagnostics;
  for (pid_t pid : tree) EXPECT_FALSE(running(pid)) << pid;
  EXPECT_TRUE(running(own));
  // The sleep is this process's own child, so it has to be reaped here as well as killed.
  kill(own, SIGKILL);
  waitpid(own, nullptr, 0);
  const auto events = collect(*spawned.value->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::terminated);
}

// Uses no fixture class because the component must be destroyed inside the test: the inner scope
// ends its life, and `daemon` is declared outside so that it can be checked afterwards.
TEST(ChildProcessComponentEnd, EndsTheTreesOfChildrenStillRunning) {
  char pattern[] = "/tmp/halcyra-child-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("FIXTURE_PID_DIR", dir.c_str(), 1);
  pid_t daemon = 0;
  {
    ChildProcessComponent component;
    auto spawned = component.spawn({fixture("tree.sh"), {}});
    ASSERT_TRUE(spawned) << spawned.error;
    for (int i = 0; i < 200 && daemon == 0; ++i) {
      std::ifstream file(dir + "/daemon");
      if (!(file >> daemon)) {
        daemon = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    ASSERT_NE(daemon, 0);
    EXPECT_TRUE(running(daemon));
  }
  EXPECT_FALSE(running(daemon));
  std::system(("rm -rf " + dir).c_str());
}

// Executing a directory gives EACCES even for root, so the second case needs no special file mode.
TEST_F(ChildProcessTest, MissingOrUnrunnableProgramIsASpawnFailure) {
  const std::pair<std::string, std::string> cases[] = {
      {dir_ + "/absent", "No such file or directory (os error 2)"},
      {dir_, "Permission denied (os error 13)"},
  };
  for (const auto& [program, error] : cases) {
    auto spawned = component_.spawn({program, {}});
    EXPECT_FALSE(spawned) << program;
    EXPECT_EQ(spawned.error, error) << program;
  }
}

TEST_F(ChildProcessTest, ResolvesBesideTheHostExecutable) {
  auto command = component_.resolve_sidecar("halcyra-backend");
  ASSERT_TRUE(command) << command.error;
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string expected(self);
  expected = expected.substr(0, expected.rfind('/') + 1) + "halcyra-backend";
  EXPECT_EQ(command.value->program, expected);
}

}  // namespace
}  // namespace halcyra
