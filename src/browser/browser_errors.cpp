/*
 * Gives BrowserErrc its std::error_category, so its values convert to std::error_code under the
 * name "browser". The category is one function-local static, so every code shares one instance,
 * and codes compare by that instance's identity.
 */
#include "browser/browser_errors.hpp"

#include <string>

namespace {

class BrowserCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "browser"; }
  std::string message(int value) const override {
    switch (static_cast<BrowserErrc>(value)) {
      case BrowserErrc::localProxyNotRunning: return "local proxy not running";
      case BrowserErrc::noBrowser: return "no browser executable found";
      case BrowserErrc::launchFailed: return "browser launch failed";
      case BrowserErrc::staleTimeZone: return "browser runs in another time zone";
      case BrowserErrc::versionUnknown: return "browser version unknown";
      case BrowserErrc::deviceNotSaved: return "new device not saved";
    }
    // Reached for values outside the enum.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& browserCategory() {
  static const BrowserCategory category;
  return category;
}
