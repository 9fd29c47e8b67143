/*
 * Small text helpers: trimming ASCII and wider Unicode white space from both ends, ASCII-only case
 * folding and comparison, and hex digit values. trimUnicodeSpace returns a subview of its input,
 * so its result is valid only as long as the underlying text.
 */
#include "common/text.hpp"

#include <array>

namespace {

// UTF-8 forms of the Unicode White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Space, plus the range tab through carriage return (tab, line feed, vertical tab, form feed,
// carriage return).
bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns the byte length of the first table entry that match accepts, or 0, which the callers' if
// treats as no match.
template <class Match>
size_t wideSpace(Match&& match) {
  for (std::string_view s : kWideSpaces) {
    if (match(s)) return s.size();
  }
  return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  // Single bytes and table entries are tried in turn until neither matches, so a mixed run such as
  // an ASCII space followed by a wide space is removed entirely.
  for (;;) {
    if (!text.empty() && asciiSpace(text.front())) {
      text.remove_prefix(1);
    } else if (size_t n = wideSpace([&](std::string_view s) { return text.starts_with(s); })) {
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!text.empty() && asciiSpace(text.back())) {
      text.remove_suffix(1);
    } else if (size_t n = wideSpace([&](std::string_view s) { return text.ends_with(s); })) {
      text.remove_suffix(n);
    } else {
      break;
    }
  }
  return text;
}

// Bytes outside A-Z, non-ASCII included, come back unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a non-hex character; callers test for digit < 0.
  return -1;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}
