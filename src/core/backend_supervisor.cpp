// Placeholder bodies; the supervisor replaces them.
#include "backend_supervisor.h"

#include "backend_process.h"

namespace halcyra {

class ChildHandle {};

BackendProcess::BackendProcess() = default;
BackendProcess::~BackendProcess() = default;

void spawn_backend(const AppHandle&) {}
void stop_backend(const AppHandle&) {}

}  // namespace halcyra
