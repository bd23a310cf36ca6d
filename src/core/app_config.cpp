#include "app_config.h"

namespace halcyra {

std::string content_security_policy(std::string_view script_hash) {
  // The bridge to the host is a script message handler, not a network channel, so
  // connect-src needs no entry for it; the page ships its own fonts.
  std::string policy = "default-src 'self'; script-src 'self'";
  if (!script_hash.empty()) {
    policy += ' ';
    policy += script_hash;
  }
  policy +=
      "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
      "media-src 'self'; connect-src 'self' http://127.0.0.1:8765 ws://127.0.0.1:8765";
  return policy;
}

}  // namespace halcyra
