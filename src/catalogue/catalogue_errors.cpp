/*
 * Gives CatalogueErrc its std::error_category named "catalogue", so its values convert to
 * std::error_code and each prints a fixed English message.
 */
#include "catalogue/catalogue_errors.hpp"

#include <string>

namespace {

class CatalogueCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "catalogue"; }
  // Any value outside the enumerators, including 0, which CatalogueErrc does not use, falls out of
  // the switch to "unknown error".
  std::string message(int value) const override {
    switch (static_cast<CatalogueErrc>(value)) {
      case CatalogueErrc::notAProxyEntry: return "not a proxy entry";
      case CatalogueErrc::customFileUndecodable: return "custom file does not decode";
      case CatalogueErrc::customFileNotSaved: return "custom file not saved";
      case CatalogueErrc::noLocalProxy: return "no local proxy";
      case CatalogueErrc::exitCheckFailed: return "exit check failed";
      case CatalogueErrc::exitCheckTimedOut: return "exit check timed out";
      case CatalogueErrc::exitCheckRefused: return "connection refused";
      case CatalogueErrc::upstreamRefusedCredentials: return "upstream proxy refused the credentials";
      case CatalogueErrc::localProxyError: return "local proxy answered with an error";
      case CatalogueErrc::answerUnreadable: return "answer is not a record";
      case CatalogueErrc::lookupFailed: return "lookup failed";
      case CatalogueErrc::geoRateLimited: return "geolocation rate limit reached";
      case CatalogueErrc::exitChangeHeld: return "new requests are held until the changed exit is confirmed";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& catalogueCategory() {
  // A function-local static makes one category object for the whole program, built on first call;
  // error codes compare categories by address, so every code must share this one.
  static const CatalogueCategory category;
  return category;
}
