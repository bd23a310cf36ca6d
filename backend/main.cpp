// halcyra-backend: serves the page on 127.0.0.1 and talks to phones.
#include <utility>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <exception>
#include <iostream>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/run_loop.h"
#include "config.h"
#include "core/app.h"
#include "core/core_routes.h"
#include "core/loopback_link.h"
#include "http/server.h"

int main() {
  std::string error;
  auto config = halcyra::load_config_from_environment(error);
  if (!config) {
    std::cerr << "halcyra-backend: " << error << std::endl;
    return 2;
  }
  try {
    halcyra::App app(std::move(*config));
    halcyra::core::install_core_routes(app);
    if (app.config.loopback) {
      halcyra::core::install_loopback_routes(app);
      std::cout << "halcyra-backend: loopback test routes enabled" << std::endl;
    }
#ifdef HALCYRA_HAVE_FEATURES
    halcyra::install_features(app);
#endif
#ifdef HALCYRA_HAVE_LINK
    halcyra::install_link(app);
#endif

    halcyra::http::Server server(app.io, app.config, app.router);
    try {
      server.start();
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::address_in_use)
        std::cerr << "halcyra-backend: port " << app.config.port
                  << " on 127.0.0.1 is already in use" << std::endl;
      else
        std::cerr << "halcyra-backend: cannot listen on 127.0.0.1:" << app.config.port << ": "
                  << e.code().message() << std::endl;
      return 1;
    }

    boost::asio::signal_set signals(app.io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      server.stop();
      app.io.stop();
    });

    std::cout << "halcyra-backend listening on http://127.0.0.1:" << server.port() << std::endl;
    halcyra::run_until_stopped(app.io);
    std::cout << "halcyra-backend stopped" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "halcyra-backend: " << e.what() << std::endl;
    return 1;
  }
}
