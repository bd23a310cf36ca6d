// halcyra-backend: serves the page on 127.0.0.1 and talks to phones.
#include "common/log.h"
#include "config.h"
#include "service.h"

int main() {
  std::string error;
  auto config = halcyra::load_config_from_environment(error);
  if (!config) {
    halcyra::log::error("backend", error);
    return 2;
  }
  return halcyra::run_service(*config);
}
