#pragma once
#include <string>
#include <string_view>

// UTF-8 helpers for texts that come from files, lists and outside services.

// The byte-order mark some editors put at the start of a UTF-8 file.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD, so the text can be
// written as JSON.
std::string toValidUtf8(std::string_view text);

namespace utf8 {

// Decodes the sequence at the start of `text`. Returns the code point and its length in bytes,
// or length 0 when the first bytes are no valid sequence (overlong, surrogate, truncated, too
// large).
struct Decoded {
  char32_t codePoint = 0;
  size_t length = 0;
};
Decoded decodeFirst(std::string_view text);

}  // namespace utf8
