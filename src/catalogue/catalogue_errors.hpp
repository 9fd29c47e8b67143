#pragma once
#include <system_error>

// The catalogue's own failures: entries, the custom file, the exit check and geolocation. The
// user's words for each are in src/app/user_texts.cpp.
enum class CatalogueErrc {
  notAProxyEntry = 1,          // not host:port with an optional user and password
  customFileUndecodable,       // the working directory's custom file is no list of entries; left alone
  customFileNotSaved,          // the custom file could not be written (detail: why)
  noLocalProxy,                // the exit check has no local proxy to go through
  exitCheckFailed,             // the request through the local proxy failed (detail: the client's text)
  exitCheckTimedOut,           // no answer within the exit check's time limit
  exitCheckRefused,            // the local proxy, or the upstream behind it, refused the connection
  upstreamRefusedCredentials,  // the upstream proxy answered 407
  localProxyError,             // the local proxy answered with an error (detail: its reason)
  answerUnreadable,            // the lookup's answer is no record
  lookupFailed,                // the service answered, but not with a place
  geoRateLimited,              // the geolocation service asked for a pause (detail: seconds left)
  exitChangeHeld,              // the local proxy holds new requests until a changed exit is confirmed
};

const std::error_category& catalogueCategory();
inline std::error_code make_error_code(CatalogueErrc e) { return {static_cast<int>(e), catalogueCategory()}; }
template <>
struct std::is_error_code_enum<CatalogueErrc> : std::true_type {};
