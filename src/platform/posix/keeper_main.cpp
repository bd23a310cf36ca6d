// halcyra-keeper: started by the host only, never by hand, as
//   halcyra-keeper <control socket fd> <event socket fd> <host pid>
// It links nothing but the C and C++ runtimes, so it costs the host's process
// tree little memory and starts at once.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "platform/posix/keeper.h"

namespace {

bool parse(std::string_view text, long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool is_socket(long fd) {
  struct stat info;
  return fd > 2 && fd < (1L << 30) && fstat(static_cast<int>(fd), &info) == 0 &&
         S_ISSOCK(info.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  long control = -1, events = -1, host = 0;
  if (argc != 4 || !parse(argv[1], control) || !parse(argv[2], events) || !parse(argv[3], host) ||
      control == events || !is_socket(control) || !is_socket(events) || host <= 1 ||
      host > 0x7fffffff) {
    std::fputs("halcyra-keeper is started by halcyra and is not meant to be run by hand\n", stderr);
    return 2;
  }
  halcyra::posix::run_keeper(static_cast<int>(control), static_cast<int>(events),
                             static_cast<pid_t>(host));
}
