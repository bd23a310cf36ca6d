#include "fatal_error.h"

#include <cstdio>
#include <cstdlib>

namespace halcyra {

void fatal_error(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace halcyra
