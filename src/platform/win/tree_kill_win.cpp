// Windows process-tree kill: the system's taskkill with /F /T /PID, no console
// window, empty standard input, output captured.
#include "platform/win/tree_kill_win.h"

#include "platform/win/os_error_text.h"

#include <string>
#include <thread>

namespace halcyra {

namespace {

// Returns once every write end of the pipe is closed, since ReadFile then fails. A write end left
// open in this process would make it wait forever.
std::string read_all(HANDLE pipe) {
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) data.append(buffer, got);
  return data;
}

}  // namespace

TreeKillOutcome run_taskkill(std::uint32_t pid) {
  TreeKillOutcome outcome;
  wchar_t system_dir[MAX_PATH];
  const UINT dir_length = GetSystemDirectoryW(system_dir, MAX_PATH);
  // Zero means failure; a value of MAX_PATH or more is the size that would have been needed, with
  // no usable path in the buffer.
  if (dir_length == 0 || dir_length >= MAX_PATH) {
    outcome.error = os_error_text(GetLastError());
    return outcome;
  }
  const std::wstring program = std::wstring(system_dir) + L"\\taskkill.exe";
  // Kept in a non-const string because CreateProcessW may write into its command line buffer. The
  // quotes hold a path with spaces together as one argument.
  std::wstring command_line = L"\"" + program + L"\" /F /T /PID " + std::to_wstring(pid);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    outcome.error = os_error_text(GetLastError());
    for (HANDLE h : {nul, out_read, out_write, err_read, err_write}) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    return outcome;
  }
  // Both pipe ends were created inheritable; only the write ends are meant for the child, so the
  // read ends are withdrawn before it starts.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  // Saved at once, because the CloseHandle calls below may change the last error.
  const DWORD create_error = GetLastError();
  CloseHandle(nul);
  // The child has its own copies by now. Unless these are closed, read_all does not see the end of
  // either pipe.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!created) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    outcome.error = os_error_text(create_error);
    return outcome;
  }
  std::string discarded;
  // Both pipes are drained at the same time. Otherwise the tool could block on a full output pipe
  // while this thread waits for its standard error to end.
  std::thread out_reader([&] { discarded = read_all(out_read); });
  outcome.diagnostics = read_all(err_read);
  out_reader.join();
  CloseHandle(out_read);
  CloseHandle(err_read);

  DWORD exit_code = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &exit_code)) {
    outcome.error = os_error_text(GetLastError());
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return outcome;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Means only that the tool ran to its end; whether it killed anything is told by status.
  outcome.ran = true;
  outcome.status = exit_code;
  return outcome;
}

}  // namespace halcyra
