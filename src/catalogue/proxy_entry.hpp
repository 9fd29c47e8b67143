#pragma once
#include <optional>
#include <string>
#include <string_view>

// A proxy entry: "host:port" or "user:password@host:port", optionally behind "http://" or
// "https://", with white space around it allowed.

// The normalised form: trimmed, then "http://" and after it "https://" removed once each
// (exact, case-sensitive). Nothing else is touched.
std::string stripScheme(std::string_view entry);

// The host part: the normalised entry without what precedes the first "@" and without what
// follows the first ":" after that. May be empty.
std::string extractIP(std::string_view entry);

// The proxy URL a probe uses for a normalised entry: "http://" in front, read with the generic
// URL syntax (credentials end at the last "@"; the port is digits). Absent when that does not
// parse: a control character, a bad percent escape, a character not allowed in the user
// information or the host, a port that is not a number. The credentials are re-escaped so the
// HTTP client reads them exactly as parsed here.
std::optional<std::string> probeProxyUrl(std::string_view normalisedEntry);
