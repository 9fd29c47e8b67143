// Base64 (RFC 4648) with OpenSSL's codec.
#include <openssl/evp.h>

#include "common/url.hpp"

std::string base64Encode(std::string_view data) {
  // Four characters per started group of three input bytes, plus one for the NUL that
  // EVP_EncodeBlock writes; 4 bytes give 4*2+1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  }
  // Decoding needs whole groups of four, and empty input is refused rather than decoded to
  // nothing.
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = clean.ends_with("==") ? 2 : clean.ends_with('=') ? 1 : 0;
  // "QQ==" decodes to 3 bytes, less 2 of padding leaves "A".
  out.resize(size_t(n) - padding);
  return out;
}
