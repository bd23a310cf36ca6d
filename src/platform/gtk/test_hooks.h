// Test-build hooks that the entry point calls (compiled only with HALCYRA_TEST_HOOKS).
#pragma once

namespace halcyra {

// With HALCYRA_TEST_REPORT_THREADS set, prints the threads the process still
// runs as "[test] threads at exit: <count> <name>,<name>..." on standard output.
void report_threads_at_exit();

}  // namespace halcyra
