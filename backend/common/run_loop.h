// The backend's event loop. A handler that throws out of io_context::run (a library that
// throws from inside its own completion handler, past any try around the co_await) ends only
// the work it belonged to: the exception is logged and the loop carries on with the rest.
#pragma once

#include <boost/asio/io_context.hpp>

#include <exception>
#include <iostream>
#include <ostream>

namespace halcyra {

// Runs `io` until it is stopped or runs out of work.
inline void run_until_stopped(boost::asio::io_context& io, std::ostream& log = std::cerr) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log << "halcyra-backend: an event handler failed: " << e.what() << std::endl;
    } catch (...) {
      log << "halcyra-backend: an event handler failed" << std::endl;
    }
  }
}

}  // namespace halcyra
