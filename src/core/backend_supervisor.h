// Starting, watching, restarting and stopping halcyra-backend.
#pragma once

#include "app_handle.h"

namespace halcyra {

// Starts one backend and its watchdog. Failures are logged, never reported.
// Called on the main thread by the setup step and on a worker thread by a restart.
void spawn_backend(const AppHandle& app);

// Ends supervision for good and kills the backend with every process it started.
// Main thread only; never fails; any number of calls is harmless.
void stop_backend(const AppHandle& app);

}  // namespace halcyra
