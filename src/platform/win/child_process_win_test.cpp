/*
 * Starts real child processes through the component and checks what comes back: the resolved
 * program path, the line and exit events, the spawn error, and which processes outlive a kill. A
 * helper program, steered by an environment variable, plays the child, and in one mode it starts a
 * grandchild and prints its id. Events are read in coroutines on the stream's own executor while
 * the test thread blocks on a future for the result. The last test draws twice from the system
 * random source and compares the bytes.
 */
#include "core/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstring>
#include <future>

#include "core/os_random.h"

namespace halcyra {
namespace {

namespace asio = boost::asio;

// Blocks the calling thread until next() answers empty, so the stream's executor has to be run by
// another thread. The coroutine refers to locals of this function, which stay alive while get()
// waits for the value.
std::vector<ChildEvent> collect(ChildEventStream& events) {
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
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

// Whether the process still runs; an id that no longer opens has ended.
bool running(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  // A process handle is signalled once the process ends, so a zero wait that times out means it
  // still runs. Opening it proves nothing, because an ended process keeps its id while some handle
  // to it is open.
  const bool still = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return still;
}

bool gone_within(DWORD pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running(pid) && std::chrono::steady_clock::now() < deadline) Sleep(20);
  // Asks once more, so that an exit during the last sleep still counts.
  return !running(pid);
}

ChildCommand test_child(ChildProcessComponent& component, const char* mode) {
  auto command = component.resolve_sidecar("halcyra_win_test_child");
  EXPECT_TRUE(command) << command.error;
  command.value->env.emplace_back("HALCYRA_TEST_CHILD", mode);
  return *command.value;
}

TEST(ChildProcessWin, ResolvesBesideTheExecutableWithExe) {
  ChildProcessComponent component;
  auto command = component.resolve_sidecar("halcyra-backend");
  ASSERT_TRUE(command) << command.error;
  const std::string& program = command.value->program;
  // The suffix has 20 characters: the backslash, 15 for the name and 4 for ".exe".
  EXPECT_EQ(program.substr(program.size() - 20), "\\halcyra-backend.exe");
}

TEST(ChildProcessWin, LinesOfBothStreamsThenTheExitCode) {
  ChildProcessComponent component;
  ChildCommand command = test_child(component, "lines");
  command.env.emplace_back("HALCYRA_TEST_EXIT", "3");
  auto spawned = component.spawn(command);
  ASSERT_TRUE(spawned) << spawned.error;
  const auto events = collect(*spawned.value->events);
  std::vector<std::string> out, err;
  for (const auto& event : events) {
    if (event.kind == ChildEvent::Kind::stdout_line) out.push_back(event.bytes);
    if (event.kind == ChildEvent::Kind::stderr_line) err.push_back(event.bytes);
  }
  // The C runtime writes text mode: "\n" arrives as "\r\n".
  EXPECT_EQ(out, (std::vector<std::string>{"out-lf\r\n", "out-crlf\r\r\n", "tail-no-eol"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err-lf\r\n"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::terminated);
  EXPECT_EQ(events.back().exit_code, 3);
}

TEST(ChildProcessWin, MissingProgramIsASpawnFailure) {
  ChildProcessComponent component;
  auto spawned = component.spawn({"C:\\no\\such\\halcyra-backend.exe", {}});
  EXPECT_FALSE(spawned);
  // Error 3 is "path not found": the directory itself is missing. A missing file in an existing
  // directory would give 2.
  EXPECT_NE(spawned.error.find("(os error 3)"), std::string::npos) << spawned.error;
}

// Starts the "tree" child and answers its id and its own child's id.
std::pair<DWORD, DWORD> start_tree(ChildProcessComponent& component, SpawnedChild& spawned) {
  auto result = component.spawn(test_child(component, "tree"));
  EXPECT_TRUE(result) << result.error;
  if (!result) return {0, 0};
  spawned = std::move(*result.value);
  std::promise<DWORD> seen;
  asio::co_spawn(
      spawned.events->executor(),
      [&]() -> asio::awaitable<void> {
        auto event = co_await spawned.events->next();
        // The helper's line arrives as "child 4242\r\n"; dropping six characters leaves
        // "4242\r\n", and stoul stops at the carriage return. An ended stream or a different first
        // line gives 0, which the callers assert against.
        seen.set_value(event && event->bytes.rfind("child ", 0) == 0
                           ? static_cast<DWORD>(std::stoul(event->bytes.substr(6)))
                           : 0);
      },
      asio::detached);
  auto future = seen.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return {spawned.handle->pid(), future.get()};
}

TEST(ChildProcessWin, TreeKillEndsTheChildAndWhatItStarted) {
  ChildProcessComponent component;
  SpawnedChild spawned;
  const auto [pid, grandchild] = start_tree(component, spawned);
  ASSERT_NE(grandchild, 0u);
  ASSERT_TRUE(running(grandchild));

  bool reported = false;
  const TreeKillOutcome outcome =
      spawned.handle->kill_tree([&](const TreeKillOutcome&) { reported = true; });
  // The callback sets a local by reference and is expected to have run by the time kill_tree
  // returns.
  EXPECT_TRUE(reported);
  EXPECT_TRUE(outcome.ran) << outcome.error;
  std::printf("taskkill /F /T ended with status %u: %s\n", outcome.status,
              outcome.diagnostics.c_str());
  if (outcome.status != 0) {
    // The tool could not end the tree: the supervisor then ends the child alone.
    EXPECT_FALSE(ChildHandle::terminate(std::move(spawned.handle)).has_value());
  }
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(10)));
  const auto events = collect(*spawned.events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::terminated);
  // Ending the child alone promises nothing about the grandchild, so it is checked only when
  // taskkill succeeded.
  if (outcome.status == 0) {
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(10)));
  }
}

TEST(ChildProcessWin, EndingTheComponentEndsEveryChildsTree) {
  std::pair<DWORD, DWORD> tree;
  {
    ChildProcessComponent component;
    SpawnedChild spawned;
    tree = start_tree(component, spawned);
    ASSERT_NE(tree.second, 0u);
    EXPECT_TRUE(running(tree.first));
    EXPECT_TRUE(running(tree.second));
    // Gives up the handle while the component still lives. The component is declared before
    // spawned and so is destroyed after it at the closing brace; only then are both processes
    // expected to go.
    spawned.handle.reset();
  }
  EXPECT_TRUE(gone_within(tree.first, std::chrono::seconds(10)));
  EXPECT_TRUE(gone_within(tree.second, std::chrono::seconds(10)));
}

TEST(OsRandomWin, FillsDifferentBytesEachTime) {
  std::uint8_t a[32] = {}, b[32] = {};
  std::string error;
  ASSERT_TRUE(fill_os_random(a, sizeof a, error)) << error;
  ASSERT_TRUE(fill_os_random(b, sizeof b, error)) << error;
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace halcyra
