// A child for the Windows bodies' tests, steered by HALCYRA_TEST_CHILD:
//   lines  writes lines to both streams, then exits with HALCYRA_TEST_EXIT
//   tree   starts itself as "sleep", prints "child <pid>", then sleeps
//   sleep  sleeps for a minute
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  const char* mode = std::getenv("HALCYRA_TEST_CHILD");
  const std::string which = mode != nullptr ? mode : "";
  if (which == "lines") {
    std::fputs("out-lf\n", stdout);
    std::fputs("out-crlf\r\n", stdout);
    std::fflush(stdout);
    std::fputs("err-lf\n", stderr);
    std::fflush(stderr);
    std::fputs("tail-no-eol", stdout);
    std::fflush(stdout);
    const char* code = std::getenv("HALCYRA_TEST_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
  }
  if (which == "tree") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableW(L"HALCYRA_TEST_CHILD", L"sleep");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring command_line = std::wstring(L"\"") + self + L"\"";
    if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      return 2;
    }
    std::printf("child %lu\n", static_cast<unsigned long>(process.dwProcessId));
    std::fflush(stdout);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  Sleep(60000);
  return 0;
}
