// Base64 (RFC 4648) with the system's codec (crypt32).
#include <windows.h>
#include <wincrypt.h>

#include "common/url.hpp"

std::string base64Encode(std::string_view data) {
  // Empty input and any failure of the system codec both give an empty string.
  if (data.empty()) return {};
  auto bytes = reinterpret_cast<const BYTE*>(data.data());
  DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  // The first call, with a null buffer, only asks for the size needed, which counts the
  // terminating NUL.
  if (!CryptBinaryToStringA(bytes, DWORD(data.size()), flags, nullptr, &size)) return {};
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(bytes, DWORD(data.size()), flags, out.data(), &size)) return {};
  out.resize(size);  // without the terminating NUL
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  // The system's decoder skips what is not Base64; this one refuses it.
  for (size_t i = 0; i < clean.size(); ++i) {
    char c = clean[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' passes only in the last two places, and in the second-to-last only when the last is '='
    // too, so "QQ=A" is refused.
    bool padding = c == '=' && i + 2 >= clean.size() && (i + 1 == clean.size() || clean.back() == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  DWORD size = DWORD(clean.size());
  // Decoded bytes never outnumber the text's characters, so this buffer is enough; afterwards size
  // holds the count written.
  std::string out(size, '\0');
  if (!CryptStringToBinaryA(clean.data(), DWORD(clean.size()), CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(out.data()),
                            &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}
