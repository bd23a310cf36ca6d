// The embedded page: Brotli-compressed build output and the document's script
// hash. The table is generated at build time (tools/embed_page).
#pragma once

#include <cstddef>

namespace halcyra {

struct PageFile {
  const char* path;  // "/index.html", "/assets/..."
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;  // decompressed
  const char* content_type;
};

extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;
// "'sha256-<base64>'" of the document's module script.
extern const char kPageScriptHash[];

}  // namespace halcyra
