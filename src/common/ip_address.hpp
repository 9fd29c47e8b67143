#pragma once
#include <optional>
#include <string>
#include <string_view>

// `text` when it is exactly an IPv4 address in dotted decimal ("192.0.2.1"; no leading zeros, no
// shortened forms) or an IPv6 address (without brackets or zone), written in one form for each
// address: IPv4 as dotted decimal, IPv6 in the short form of RFC 5952 (lower case, the longest
// run of zero groups as "::"), and an IPv4 address mapped into IPv6 ("::ffff:192.0.2.1") as the
// IPv4 address itself. Absent for anything else, white space included.
std::optional<std::string> canonicalIpAddress(std::string_view text);
