// The host's one fatal-error path. A fatal error ends the whole process at
// once: the message goes to stderr and the process terminates without
// unwinding, without stopping the backend and without retrying, so no other
// thread can ever find a lock left broken by it. The backend's tree still goes:
// the keeper (platform/posix/keeper.h) sees the host end and kills it.
// Any thread.
#pragma once

#include <string_view>

namespace halcyra {

[[noreturn]] void fatal_error(std::string_view message);

}  // namespace halcyra
