// halcyra-backend put together: the domain, the features, the phone links and the page's HTTP
// service on one io_context thread, run until SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <memory>

#include "config.h"
#include "core/domain.h"
#include "features/feature_set.h"
#include "http/router.h"

namespace halcyra {

// What a build of the service may add before it starts serving (the test build's routes).
struct ServiceParts {
  core::Domain& domain;
  http::Router& router;
  std::shared_ptr<features::FeatureSet> features;
};
using ServiceExtension = std::function<void(ServiceParts& parts)>;

// Returns the process' exit status: 0 after a signal, 1 when it cannot serve.
int run_service(const Config& config, const ServiceExtension& extend = {});

}  // namespace halcyra
