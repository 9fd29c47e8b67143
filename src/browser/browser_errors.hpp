#pragma once
#include <system_error>

// Failures of the browser launch and the device identity that are the program's own.
enum class BrowserErrc {
  localProxyNotRunning = 1,  // no local proxy to point the browser at
  noBrowser,                 // no browser executable among the candidates
  launchFailed,              // the browser could not be started (the detail says why)
  staleTimeZone,             // the running browser keeps a time zone other than the chosen exit's
  versionUnknown,            // the browser did not tell its product and version
  deviceNotSaved,            // a new device could not be kept, so the old one stays
};

const std::error_category& browserCategory();
inline std::error_code make_error_code(BrowserErrc e) { return {static_cast<int>(e), browserCategory()}; }
template <>
struct std::is_error_code_enum<BrowserErrc> : std::true_type {};
