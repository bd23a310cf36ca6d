// Routes and packet handlers of the device model itself: pairing, the device
// list, ringing, URL hand-off and the /ui/events stream.
//
// On unpairing (DELETE /pairing/devices/{id}) the attached link is sent
// "kdeconnect.pair" {"pair": false} before the record goes; links only need to
// drop their trust for that id.
#pragma once

#include "core/app.h"

namespace halcyra::core {

void install_core_routes(App& app);

}  // namespace halcyra::core
