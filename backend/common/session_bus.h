// Where the desktop session's D-Bus is, read from the environment alone, so that whether a bus
// is there is known before any D-Bus library is loaded.
#pragma once

#include <optional>
#include <string>

namespace halcyra {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus when
// it exists. Nothing is started or autolaunched; nullopt with `why` set when there is none.
std::optional<std::string> session_bus_address(std::string& why);

}  // namespace halcyra
