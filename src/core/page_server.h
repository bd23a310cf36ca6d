// Answers the web view's requests for the embedded page. Any thread; no state.
#pragma once

#include <string>
#include <string_view>

#include "page_table.h"

namespace halcyra {

struct PageResponse {
  int status = 404;
  std::string content_type = "text/plain";
  std::string body;
  std::string content_security_policy;  // empty: no header
};

class PageServer {
 public:
  PageServer(const PageFile* files, std::size_t count, std::string_view script_hash)
      : files_(files), count_(count), script_hash_(script_hash) {}

  PageResponse serve(std::string_view path) const;

 private:
  const PageFile* files_;
  std::size_t count_;
  std::string_view script_hash_;
};

// Content type by file extension, as the page is served.
std::string_view content_type_for(std::string_view path);

}  // namespace halcyra
