// Placeholder bodies; the supervisor replaces them.
#include "backend_supervisor.h"

namespace halcyra {

void spawn_backend(const AppHandle&) {}
void stop_backend(const AppHandle&) {}

}  // namespace halcyra
