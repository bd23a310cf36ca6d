// Errors a route handler throws to answer with a non-2xx status.
// The server turns an HttpError into {"detail": "..."} with that status; the
// detail is shown to the user as-is, so write it for a person.
#pragma once

#include <stdexcept>
#include <string>

namespace halcyra::http {

class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}

  unsigned status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  unsigned status_;
  std::string detail_;
};

inline HttpError bad_request(std::string detail) { return {400, std::move(detail)}; }
inline HttpError not_found(std::string detail) { return {404, std::move(detail)}; }
inline HttpError conflict(std::string detail) { return {409, std::move(detail)}; }

}  // namespace halcyra::http
