// Domain results as the page receives them. The table in domain_errors.cpp is the one place
// where an error kind becomes an HTTP status; the detail goes out as it is.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "http/http_error.h"
#include "http/router.h"

namespace halcyra::http {

unsigned status_for(core::ErrorKind kind);
HttpError to_http_error(const core::Error& error);

// The value of a successful result; an error is thrown as its HttpError.
template <typename T>
T take(core::Result<T> result) {
  if (!result) throw to_http_error(result.error());
  return std::move(*result);
}

// A JSON result with 200, or the error's status and detail.
inline Reply reply(core::Result<nlohmann::json> result) { return Reply(take(std::move(result))); }

}  // namespace halcyra::http
