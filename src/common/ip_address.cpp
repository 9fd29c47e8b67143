/*
 * Turns the text of an IP address into one fixed spelling, or into nothing when the text is not an
 * address. canonicalIpAddress sends text without a colon to parseIPv4 and everything else to
 * parseIPv6. parseIPv6 splits at a single "::" and reads each side with parseGroups, which calls
 * parseIPv4 for a dotted last part. The parsed bytes or 16-bit groups are printed back by ipv4Text
 * or ipv6Text, and an IPv4-mapped IPv6 value is printed as plain IPv4. A failure at any step
 * yields nullopt.
 */
#include "common/ip_address.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "common/text.hpp"

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// Reads exactly four decimal fields. The first three end at the next '.', and the last runs to the
// end of the text, so "1.2.3.4.5" fails because its fourth field "4.5" holds a non-digit.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<uint8_t, 4> bytes{};
  for (size_t i = 0; i < 4; ++i) {
    size_t end = i < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, end);
    // Rejects an empty field, more than three digits, and a leading zero such as "01". A lone "0"
    // still passes.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Three digits can reach 999, so a field such as "256" fails here.
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(value);
    // After each of the first three fields the '.' is skipped as well.
    text.remove_prefix(i < 3 ? end + 1 : end);
  }
  return bytes;
}

// The 16-bit groups of one side of "::" (or of the whole address); the last may be dotted IPv4,
// which counts as two groups.
std::optional<std::vector<uint16_t>> parseGroups(std::string_view text, bool mayEndInIPv4) {
  std::vector<uint16_t> groups;
  // An empty side of "::" contributes no groups; for example, the head of "::1" is empty.
  if (text.empty()) return groups;
  for (;;) {
    size_t colon = text.find(':');
    std::string_view part = text.substr(0, colon);
    if (colon == std::string_view::npos && mayEndInIPv4 && part.find('.') != std::string_view::npos) {
      auto v4 = parseIPv4(part);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // A trailing or doubled colon leaves an empty part and fails, as does a part with more than
    // four hex digits.
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      int digit = hexDigitValue(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

// Without "::" exactly eight groups are required. With it, head and tail may hold at most seven
// groups together, and the array's zeros fill the gap. For example, "2001:db8::1" gives the head
// {0x2001, 0xdb8} and the tail {1}, which become 2001, db8, 0, 0, 0, 0, 0, 1.
std::optional<std::array<uint16_t, 8>> parseIPv6(std::string_view text) {
  size_t gap = text.find("::");
  std::optional<std::vector<uint16_t>> head, tail;
  if (gap == std::string_view::npos) {
    head = parseGroups(text, true);
    if (!head || head->size() != 8) return std::nullopt;
    tail.emplace();
  } else {
    // A second "::" fails the parse; ":::" is caught too, because the search restarts one
    // character after the first match.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    head = parseGroups(text.substr(0, gap), false);
    tail = parseGroups(text.substr(gap + 2), true);
    // "::" stands for at least one group of zeros.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
  }
  std::array<uint16_t, 8> groups{};
  std::copy(head->begin(), head->end(), groups.begin());
  // The tail is aligned to the end of the array, so the groups between head and tail stay zero.
  std::copy(tail->begin(), tail->end(), groups.end() - static_cast<std::ptrdiff_t>(tail->size()));
  return groups;
}

std::string ipv4Text(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

std::string ipv6Text(const std::array<uint16_t, 8>& groups) {
  // The longest run of two or more zero groups, the first of equal ones, becomes "::".
  size_t bestStart = 8, bestLength = 1;
  // Because bestLength starts at 1, a single zero group never becomes "::". When there is no run,
  // bestStart stays 8 and never matches in the loop below.
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    // A colon separates groups, except at the start and right after "::".
    if (!text.empty() && !text.ends_with(':')) text += ':';
    std::string group;
    // Digits are prepended from the lowest nibble, so there are no leading zeros (0x0db8 gives
    // "db8"), and the loop runs once for 0 to give "0".
    for (uint16_t v = groups[i]; v != 0 || group.empty(); v >>= 4) group.insert(group.begin(), kHex[v & 0xf]);
    text += group;
  }
  return text;
}

}  // namespace

std::optional<std::string> canonicalIpAddress(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseIPv4(text);
    if (!v4) return std::nullopt;
    return ipv4Text((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  auto v6 = parseIPv6(text);
  if (!v6) return std::nullopt;
  const auto& g = *v6;
  // The ::ffff:0:0/96 prefix: five zero groups, then ffff.
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return ipv4Text(g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff);
  return ipv6Text(g);
}
