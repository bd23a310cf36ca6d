// Connects FindMyPc to the phones: their requests, a ringing's minute, and the links and
// pairings that go away.
#pragma once

#include <chrono>
#include <memory>

#include "core/domain.h"
#include "find_my_pc.h"

namespace halcyra::features {

// How long the PC rings unless stopped: long enough to walk to it, short enough not to ring on
// in an empty room.
inline constexpr auto kFindMyPcRingLength = std::chrono::seconds(60);

std::shared_ptr<FindMyPc> install_find_my_pc(core::Domain& domain, FindMyPc::Sound sound);

}  // namespace halcyra::features
