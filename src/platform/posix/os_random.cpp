/*
 * Fills a buffer from the kernel's random source, looping because getrandom may return fewer bytes
 * than asked or be interrupted.
 */
#include "core/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace halcyra {

// A size of 0 succeeds without a system call.
bool fill_os_random(std::uint8_t* out, std::size_t size, std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace halcyra
