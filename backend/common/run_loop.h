// The backend's event loop. A handler that throws out of io_context::run (a library that
// throws from inside its own completion handler, past any try around the co_await) ends only
// the work it belonged to: the exception is logged and the loop carries on with the rest.
#pragma once

#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <string_view>

#include "common/log.h"

namespace halcyra {

using FailureReport = std::function<void(std::string_view what)>;

inline void log_handler_failure(std::string_view what) {
  log::error("backend", "an event handler failed", what.empty() ? "" : ": ", what);
}

// Runs `io` until it is stopped or runs out of work.
inline void run_until_stopped(boost::asio::io_context& io,
                              const FailureReport& report = log_handler_failure) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report({});
    }
  }
}

}  // namespace halcyra
