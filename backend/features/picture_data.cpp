/*
 * Recognises a picture by its leading bytes and wraps it as a base64 data: URL. Base64 text is
 * stripped of line breaks, decoded, then takes the same path as raw bytes.
 */
#include "picture_data.h"

#include <openssl/evp.h>

#include "feature_support.h"

namespace halcyra::features {

std::optional<std::string> picture_type(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  // RIFF also holds other formats, so bytes 8 to 11 must say WEBP; the length is tested first
  // because substr(8) throws on a view shorter than 8.
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::optional<std::string> picture_data_url(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.empty() || bytes.size() > max_bytes) return std::nullopt;
  auto type = picture_type(bytes);
  if (!type) return std::nullopt;
  std::string prefix = "data:" + *type + ";base64,";
  // EVP_EncodeBlock also writes a closing NUL, hence the + 1: 10 bytes become 16 characters and
  // need 17. The later resize drops the NUL.
  std::string out(prefix.size() + 4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix.size()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.replace(0, prefix.size(), prefix);
  out.resize(prefix.size() + static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> picture_from_base64(std::string_view text, std::size_t max_bytes) {
  // Line breaks may come every 76 characters; anything beyond that share is too long anyway.
  const std::size_t max_text = (max_bytes + 2) / 3 * 4 * 78 / 76 + 4;
  // With max_bytes 57 the limit is 82: 76 characters, 2 for a line break, 4 spare.
  if (text.size() > max_text) return std::nullopt;
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r') compact.push_back(c);
  auto bytes = base64_decode(compact);
  if (!bytes) return std::nullopt;
  return picture_data_url(*bytes, max_bytes);
}

}  // namespace halcyra::features
