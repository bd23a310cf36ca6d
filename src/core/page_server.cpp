/*
 * Looks a request path up in the embedded file table by exact comparison and answers with the
 * decompressed body, its type and, for the document alone, the security policy built around the
 * script hash. A path that matches no entry keeps the 404 status that PageResponse starts with.
 */
#include "page_server.h"

#include <brotli/decode.h>

#include "app_config.h"

namespace halcyra {

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view extension, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"}, {".json", "application/json"}, {".woff2", "font/woff2"},
      {".txt", "text/plain"},   {".webp", "image/webp"},
  };
  for (const auto& entry : kTypes) {
    // The length test must come first: for "/a" against ".html" the subtraction would wrap round
    // and substr would throw.
    if (path.size() >= entry.extension.size() &&
        path.substr(path.size() - entry.extension.size()) == entry.extension) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

PageResponse PageServer::serve(std::string_view path) const {
  PageResponse response;
  for (std::size_t i = 0; i < count_; ++i) {
    const PageFile& file = files_[i];
    if (path != file.path) continue;
    std::string body(file.size, '\0');
    // Goes in as the room available and comes back as the bytes written, so a stream that decodes
    // to fewer bytes than the table promises is also answered with 500.
    std::size_t decoded = body.size();
    if (BrotliDecoderDecompress(file.compressed_size, file.data, &decoded,
                                reinterpret_cast<std::uint8_t*>(body.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != file.size) {
      response.status = 500;
      response.body = "embedded file is damaged";
      return response;
    }
    response.status = 200;
    response.content_type = file.content_type;
    response.body = std::move(body);
    if (path == "/index.html")
      response.content_security_policy = content_security_policy(script_hash_);
    return response;
  }
  response.body = "not found";
  return response;
}

}  // namespace halcyra
