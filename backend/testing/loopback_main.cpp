// halcyra-backend-loopback: the product service plus the loopback phone and its /test/loopback/
// routes, for tests that drive phones from inside the process. Never installed.
#include "common/log.h"
#include "config.h"
#include "service.h"
#include "testing/loopback_link.h"

int main() {
  std::string error;
  auto config = halcyra::load_config_from_environment(error);
  if (!config) {
    halcyra::log::error("backend", error);
    return 2;
  }
  return halcyra::run_service(*config, [](halcyra::ServiceParts& parts) {
    halcyra::testing::install_loopback_routes(parts.router, parts.domain, parts.features);
    halcyra::log::info("backend", "loopback test routes enabled");
  });
}
