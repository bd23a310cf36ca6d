// What a feature operation gives the page: a JSON value, or a domain error (core/result.h)
// whose detail is written for a person. Return an error directly: `return core::conflict(...)`.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halcyra::features {

struct Answer : core::Result<nlohmann::json> {
  using core::Result<nlohmann::json>::Result;
  using core::Result<nlohmann::json>::ok;
  Answer() : core::Result<nlohmann::json>(nlohmann::json()) {}
  static Answer ok(nlohmann::json body) { return Answer(std::move(body)); }
};

}  // namespace halcyra::features
