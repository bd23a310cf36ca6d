#include "http/domain_errors.h"

namespace halcyra::http {

unsigned status_for(core::ErrorKind kind) {
  struct Row {
    core::ErrorKind kind;
    unsigned status;
  };
  // Offline and unsupported both leave the request possible later or with another phone:
  // the page treats them alike, as conflicts.
  static constexpr Row kTable[] = {
      {core::ErrorKind::bad_input, 400},
      {core::ErrorKind::not_found, 404},
      {core::ErrorKind::conflict, 409},
      {core::ErrorKind::unavailable, 409},
  };
  for (const auto& row : kTable) {
    if (row.kind == kind) return row.status;
  }
  return 500;
}

HttpError to_http_error(const core::Error& error) {
  return HttpError(status_for(error.kind), error.detail);
}

}  // namespace halcyra::http
