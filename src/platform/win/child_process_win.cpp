// Windows body of the child-process component: CreateProcessW with three
// pipes and CREATE_NO_WINDOW, every child in a job that ends with the host;
// output read through overlapped pipe ends and the end of the child awaited on
// its process handle, all on Asio. Built with mingw-w64 (platform/win/CMakeLists.txt).
#include "core/child_process.h"

#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/win/os_error_text.h"
#include "platform/win/tree_kill_win.h"

namespace asio = boost::asio;

namespace halcyra {

namespace {

// Converts UTF-8 to UTF-16 in two passes, the first of which only measures. Lengths are passed
// explicitly, so no terminator is counted. Empty text returns early because MultiByteToWideChar
// treats a length of 0 as an error.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// An anonymous pipe cannot be read overlapped; a uniquely named one can.
bool make_overlapped_pipe(HANDLE& host_read, HANDLE& child_write, DWORD& error) {
  static std::atomic<unsigned> serial{0};
  // The process id separates hosts running at the same time, and the serial separates pipes within
  // one host.
  const std::wstring name = L"\\\\.\\pipe\\halcyra-child-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++);
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail if the name already exists, so the host
  // never joins a pipe made by someone else. One instance is allowed, for the single writer opened
  // below.
  host_read = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr);
  if (host_read == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  // Only the child's end is inheritable; the host's end is created without security attributes and
  // stays private.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  child_write = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  if (child_write == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    CloseHandle(host_read);
    return false;
  }
  return true;
}

}  // namespace

// All that belongs to one running child, shared by its handle and the coroutines that serve it, so
// it lives until the last of them lets go. It owns the process handle and the host's pipe ends it
// is given. The event queue is declared before the pipes and the exit watch because their
// initialisers use its executor.
struct ChildProcessState {
  ChildProcessState(asio::io_context& io, DWORD id, HANDLE process, HANDLE out_read,
                    HANDLE err_read)
      : pid(id),
        events(std::make_shared<ChildEventQueue>(asio::make_strand(io))),
        out(events->executor(), out_read),
        err(events->executor(), err_read),
        exit_watch(events->executor(), process) {
    // exit_watch owns and closes the original handle. The duplicate serves the exit code query and
    // termination independently of it.
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &process_handle, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  }
  ~ChildProcessState() {
    if (process_handle != nullptr) CloseHandle(process_handle);
  }

  const DWORD pid;
  std::shared_ptr<ChildEventQueue> events;
  asio::windows::stream_handle out;
  asio::windows::stream_handle err;
  asio::windows::object_handle exit_watch;
  // Kept open for the life of the state, so the id cannot pass to another process.
  HANDLE process_handle = nullptr;
  // Guards stdin_write, which is null once the pipe has been closed.
  std::mutex stdin_mutex;
  HANDLE stdin_write = nullptr;
  // Held while a tree kill's outcome is reported; the end waits for it.
  std::mutex end_mutex;
};

namespace {

// Reads what a pipe holds right now without waiting.
std::size_t read_available(asio::windows::stream_handle& pipe, asio::mutable_buffer buffer) {
  // Peeking first keeps read_some from waiting on an empty pipe. A broken pipe and an empty one
  // both give 0.
  DWORD available = 0;
  if (!PeekNamedPipe(pipe.native_handle(), nullptr, 0, nullptr, &available, nullptr) ||
      available == 0) {
    return 0;
  }
  boost::system::error_code ec;
  const std::size_t n = pipe.read_some(buffer, ec);
  return ec ? 0 : n;
}

// Waits for the process to end, reports its exit code, then stops the pending pipe reads. Holding
// the state by shared pointer keeps the handles open even when the ChildHandle has gone.
asio::awaitable<void> watch_exit(std::shared_ptr<ChildProcessState> state) {
  boost::system::error_code ec;
  co_await state->exit_watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // An aborted wait says nothing about the process, so no exit is reported.
  if (ec == asio::error::operation_aborted) co_return;
  DWORD code = 0;
  std::optional<std::int32_t> exit_code;
  if (GetExitCodeProcess(state->process_handle, &code)) {
    // Windows codes are unsigned: 0xC0000005 comes out as -1073741819. If the query fails, the
    // exit is still reported, without a code.
    exit_code = static_cast<std::int32_t>(code);
  }
  // Taken after the last co_await, so the coroutine never suspends with the mutex held and unlocks
  // it on the same thread.
  std::lock_guard hold(state->end_mutex);
  state->events->exited(exit_code);
  boost::system::error_code ignored;
  // Processes the child started may still hold the write ends, so end of file might not come.
  // Cancelling releases reads that would otherwise wait for it.
  state->out.cancel(ignored);
  state->err.cancel(ignored);
}

}  // namespace

ChildHandle::ChildHandle(std::shared_ptr<ChildProcessState> state) : state_(std::move(state)) {}

// Closing the write end gives the child end of file on its standard input. The child itself is not
// ended, and the state may live on in the coroutines.
ChildHandle::~ChildHandle() {
  std::lock_guard lock(state_->stdin_mutex);
  if (state_->stdin_write != nullptr) CloseHandle(state_->stdin_write);
  state_->stdin_write = nullptr;
}

std::uint32_t ChildHandle::pid() const { return state_->pid; }

// The report runs with end_mutex held, so the kill's outcome is reported before the exit event it
// leads to. The callback must not call kill_tree on the same child, as the mutex is not recursive.
TreeKillOutcome ChildHandle::kill_tree(const std::function<void(const TreeKillOutcome&)>& report) {
  // The open process handle keeps the id reserved, so taskkill cannot reach
  // another process by it; it reports an ended one as a failure itself.
  std::lock_guard hold(state_->end_mutex);
  TreeKillOutcome outcome = run_taskkill(state_->pid);
  if (report) report(outcome);
  return outcome;
}

// Ends the process itself with exit code 1, not its descendants. It takes ownership, so the handle
// is destroyed on return whether or not this worked, which also closes the child's standard input.
std::optional<std::string> ChildHandle::terminate(std::unique_ptr<ChildHandle> handle) {
  if (!handle) return std::string("no process");
  if (!TerminateProcess(handle->state_->process_handle, 1)) return os_error_text(GetLastError());
  return std::nullopt;
}

// The Asio context with its worker threads, and the job that children are put in. The context is
// declared before the work guard that refers to it, so it is destroyed after it.
struct ChildProcessComponent::Impl {
  static constexpr int kWorkers = 2;
  asio::io_context io;
  // Keeps run() from returning while no child is active, which would end the workers early.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;
  // Windows has no parent-death signal: every child joins this job, which
  // kills its members when the host's last handle to it closes, however the
  // host ends.
  HANDLE job = nullptr;
  std::mutex spawn_mutex;
};

// Sets up the job before the workers start. A job that cannot be created is tolerated: the handle
// stays null and spawn then leaves children outside any job.
ChildProcessComponent::ChildProcessComponent() : impl_(std::make_unique<Impl>()) {
  impl_->job = CreateJobObjectW(nullptr, nullptr);
  if (impl_->job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Without this limit, closing the last job handle would leave the members running.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(impl_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  for (int i = 0; i < Impl::kWorkers; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->io.run(); });
  }
}

ChildProcessComponent::~ChildProcessComponent() {
  // Closing the job ends every child still running, with everything it started.
  if (impl_->job != nullptr) CloseHandle(impl_->job);
  impl_->work.reset();
  // stop() makes run() return even with waits outstanding. The joins must come before Impl is
  // destroyed, since the workers use its context and destroying a joinable thread ends the
  // program.
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
}

asio::io_context& ChildProcessComponent::runtime() { return impl_->io; }

// Builds the path of a program next to the host's executable. With the host at C:\app\host.exe,
// "tool" gives C:\app\tool.exe. Whether that file exists is not checked here, so a missing one
// shows up when it is spawned.
ChildResult<ChildCommand> ChildProcessComponent::resolve_sidecar(std::string_view name) const {
  ChildResult<ChildCommand> result;
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A return equal to the buffer size means the path was cut, which is reported as an insufficient
  // buffer because the call itself did not return 0.
  if (length == 0 || length >= path.size()) {
    result.error = "cannot determine the host executable's path: " +
                   os_error_text(length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    return result;
  }
  path.resize(length);
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) {
    result.error = "cannot determine the host executable's directory";
    return result;
  }
  // slash + 1 keeps the separator, so the name can be appended directly.
  const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(slash + 1),
                                       nullptr, 0, nullptr, nullptr);
  std::string dir(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(slash + 1), dir.data(), size,
                      nullptr, nullptr);
  std::string program = dir + std::string(name);
  // The size test comes first because subtracting 4 from a shorter length would wrap around.
  if (program.size() < 4 || program.compare(program.size() - 4, 4, ".exe") != 0) {
    program += ".exe";
  }
  result.value = ChildCommand{program, {}};
  return result;
}

// Creates the three pipes, builds the environment, starts the child suspended, puts it in the job
// and only then lets it run. Each early return closes the handles opened so far. After success the
// state owns the process handle and the host's pipe ends, and coroutines on the queue's executor
// carry output and exit into the event stream.
ChildResult<SpawnedChild> ChildProcessComponent::spawn(const ChildCommand& command) {
  ChildResult<SpawnedChild> result;
  // Handles are inherited only through the explicit list below, but creation
  // is serialised so no other spawn's handles are marked inheritable meanwhile.
  std::lock_guard serial(impl_->spawn_mutex);
  HANDLE out_read, out_write, err_read, err_write, in_read, in_write;
  DWORD error = 0;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!make_overlapped_pipe(out_read, out_write, error)) {
    result.error = os_error_text(error);
    return result;
  }
  if (!make_overlapped_pipe(err_read, err_write, error)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    result.error = os_error_text(error);
    return result;
  }
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) {
    error = GetLastError();
    for (HANDLE h : {out_read, out_write, err_read, err_write}) CloseHandle(h);
    result.error = os_error_text(error);
    return result;
  }
  // CreatePipe made both ends inheritable. If a child held a copy of the write end, closing the
  // host's would not give end of file on standard input.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);

  // The host's environment with the added variables (replacing same names).
  std::wstring block;
  wchar_t* host_env = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated entries closed by an empty one, so each step skips one
  // entry and its terminator.
  for (const wchar_t* entry = host_env; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view item(entry);
    bool replaced = false;
    for (const auto& [name, value] : command.env) {
      // The '=' is part of the comparison, so adding PATH replaces "PATH=..." but leaves
      // "PATHEXT=..." alone. Case is ignored, as Windows does for variable names.
      const std::wstring wide = widen(name) + L"=";
      if (item.size() >= wide.size() && _wcsnicmp(item.data(), wide.c_str(), wide.size()) == 0) {
        replaced = true;
      }
    }
    if (!replaced) block.append(item).push_back(L'\0');
  }
  FreeEnvironmentStringsW(host_env);
  for (const auto& [name, value] : command.env) {
    block.append(widen(name) + L"=" + widen(value)).push_back(L'\0');
  }
  // The extra NUL is the empty entry that ends the block.
  block.push_back(L'\0');

  // The attribute list refers to this array instead of copying it, so the array must stay alive
  // until the list is deleted after CreateProcessW.
  HANDLE inherited[] = {in_read, out_write, err_write};
  SIZE_T attr_size = 0;
  // This call is expected to fail; it only reports the size to allocate.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  // The size of the extended structure, which EXTENDED_STARTUPINFO_PRESENT requires.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_read;
  startup.StartupInfo.hStdOutput = out_write;
  startup.StartupInfo.hStdError = err_write;
  startup.lpAttributeList = attrs;

  const std::wstring program = widen(command.program);
  // Quotes keep a path with spaces together as the first argument. The string is not const because
  // CreateProcessW may write to its command line buffer.
  std::wstring command_line = L"\"" + program + L"\"";
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                          EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                      block.data(), nullptr, &startup.StartupInfo, &process);
  // Saved before the clean-up calls below, which may overwrite it.
  error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // The child has its own copies by now. If the host kept out_write or err_write open, its reads
  // would never see end of file, even after every other writer had gone.
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!created) {
    for (HANDLE h : {out_read, err_read, in_write}) CloseHandle(h);
    result.error = os_error_text(error);
    return result;
  }
  // The child is still suspended here, so it cannot start anything before it has been put in the
  // job.
  if (impl_->job != nullptr) AssignProcessToJobObject(impl_->job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  // From here the state owns the process handle and both read ends, so they are not closed
  // separately.
  auto state = std::make_shared<ChildProcessState>(impl_->io, process.dwProcessId, process.hProcess,
                                                   out_read, err_read);
  state->stdin_write = in_write;
  // Gives the output pump a way to take what is already in a pipe without waiting for more.
  auto reader = [](asio::windows::stream_handle& pipe, asio::mutable_buffer buffer) {
    return read_available(pipe, buffer);
  };
  auto executor = state->events->executor();
  // Each coroutine is handed the shared state, so the pipe it reads cannot be destroyed under it.
  asio::co_spawn(executor,
                 pump_child_output(state, state->events, state->out, ChildOutput::out, reader),
                 asio::detached);
  asio::co_spawn(executor,
                 pump_child_output(state, state->events, state->err, ChildOutput::err, reader),
                 asio::detached);
  asio::co_spawn(executor, watch_exit(state), asio::detached);
  // The handle controls the child and the stream delivers its events. They share the queue but can
  // be dropped independently.
  result.value = SpawnedChild{std::make_unique<ChildHandle>(state),
                              std::make_shared<ChildEventStream>(state->events)};
  return result;
}

}  // namespace halcyra
