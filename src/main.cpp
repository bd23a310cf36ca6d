/*
 * Hands the command line to the start-up routine and returns its status to the system.
 */
#include <string>
#include <vector>

#include "core/run.h"

#ifdef HALCYRA_TEST_HOOKS
#include "platform/gtk/test_hooks.h"
#endif

int main(int argc, char** argv) {
  const int status = halcyra::run(std::vector<std::string>(argv, argv + argc));
#ifdef HALCYRA_TEST_HOOKS
  halcyra::report_threads_at_exit();
#endif
  return status;
}
