/*
 * Builds the whole service in order of dependency, starts it, and then blocks in the run loop
 * until a signal stops it. Events from the domain reach the page through the hub and the desktop
 * through the notifier, so both exist before the domain. Phone links that fail to start are logged
 * and survived, while an HTTP server that cannot listen ends the run with status 1.
 */
#include "service.h"

#include <utility>
#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <iostream>

#include "common/log.h"
#include "common/run_loop.h"
#include "core/lan_links.h"
#include "desktop/desktop_alerts.h"
#include "http/event_hub.h"
#include "http/routes.h"
#include "http/server.h"

namespace halcyra {

int run_service(const Config& config, const ServiceExtension& extend) {
  try {
    boost::asio::io_context io{1};
    auto events = std::make_shared<http::EventHub>();
    desktop::DesktopNotifier notifier(config.desktop_notifications,
                                      {config.file_opener, config.ui_token});
    desktop::DesktopEventSink domain_events(*events, notifier,
                                            {config.file_opener, config.ui_token});
    core::Domain domain(config, io, domain_events);
    core::install_device_packets(domain);
    auto features = features::install_features(domain);
    desktop::install_desktop_alerts(domain, notifier);

    http::Router router;
    http::install_device_routes(router, domain, events);
    http::install_feature_routes(router, features);
    // Runs after the built-in routes are installed and before the server starts, so added routes
    // are there for the first request. The parts refer to locals of this function and must not be
    // kept after it returns.
    if (extend) {
      ServiceParts parts{domain, router, features};
      extend(parts);
    }

    core::LanLinks links(domain);
    try {
      links.start();
    } catch (const std::exception& e) {
      // The page keeps working without phones; say why they cannot reach us.
      log::error("link", "phone links unavailable: ", e.what());
    }

    http::Server server(io, config, router);
    try {
      server.start();
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::address_in_use)
        log::error("backend", "port ", config.port, " on 127.0.0.1 is already in use");
      else
        log::error("backend", "cannot listen on 127.0.0.1:", config.port, ": ", e.code().message());
      return 1;
    }

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // An error code means the wait was cancelled, not that a signal came. The captured references
    // hold because the handler runs from the loop below, while these locals are alive.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      server.stop();
      links.stop();
      io.stop();
    });

    std::cout << "halcyra-backend listening on http://127.0.0.1:" << server.port() << std::endl;
    run_until_stopped(io);
    std::cout << "halcyra-backend stopped" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    log::error("backend", e.what());
    return 1;
  }
}

}  // namespace halcyra
