// Result of a feature operation: the HTTP status and JSON body the page receives.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace halcyra::features {

struct Answer {
  int status = 200;
  nlohmann::json body;

  static Answer ok(nlohmann::json body) { return Answer{200, std::move(body)}; }
  // Error answers always carry a `detail` written for a person.
  static Answer fail(int status, std::string detail) {
    return Answer{status, nlohmann::json{{"detail", std::move(detail)}}};
  }
  bool succeeded() const { return status >= 200 && status < 300; }
};

}  // namespace halcyra::features
