/*
 * Gives UpdateErrc its std::error_category, named "update", whose message turns each value into a
 * fixed English sentence. updateCategory returns one function-local static instance, made on first
 * use, so every error_code built from an UpdateErrc refers to the same category object and codes
 * compare equal by category.
 */
#include "update/update_errors.hpp"

#include <string>

namespace {

class UpdateCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "update"; }
  std::string message(int value) const override {
    switch (static_cast<UpdateErrc>(value)) {
      case UpdateErrc::emptyDownloadUrl: return "empty download URL";
      case UpdateErrc::insecureDownloadUrl: return "download URL is not https";
      case UpdateErrc::downloadRefused: return "download answered with an error status";
      case UpdateErrc::downloadTooLarge: return "download too large";
      case UpdateErrc::notAnExecutable: return "download is not an executable for this system";
      case UpdateErrc::signatureUnavailable: return "update signature unavailable";
      case UpdateErrc::signingKeyInvalid: return "update signing key invalid";
      case UpdateErrc::signatureMalformed: return "update signature malformed";
      case UpdateErrc::signatureInvalid: return "update signature invalid";
      case UpdateErrc::updaterWriteFailed: return "updater could not be written";
      case UpdateErrc::updaterStartFailed: return "updater could not be started";
      case UpdateErrc::launcherWriteFailed: return "updater launcher could not be written";
      case UpdateErrc::alreadyInstalling: return "an update is already being installed";
      case UpdateErrc::notReplaceable: return "the program's file cannot be replaced by this user";
    }
    // Values outside the enumeration, such as 0 or a number cast from elsewhere, fall through the
    // switch to this text.
    return "unknown update error";
  }
};

}  // namespace

const std::error_category& updateCategory() {
  static const UpdateCategory category;
  return category;
}
