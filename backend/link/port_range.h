#pragma once
// Listening on the first free TCP port of a range, the way links and payloads both look for one.

#include <optional>

#include "asio_fwd.h"

namespace halcyra::link {

// An acceptor listening on every IPv4 address at the first port from `first` to `last` that
// can be bound (port 0: any port the system picks). Nothing when none is free.
std::optional<tcp::acceptor> listen_on_first_free(asio::io_context& io, int first, int last);

}  // namespace halcyra::link
