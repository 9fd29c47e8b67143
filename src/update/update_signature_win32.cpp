// The update's signature on Windows. The system's cryptography (CNG) has no Ed25519 and no
// library for it is packaged for this build, so a build that carries a signing key refuses every
// download rather than install one it cannot check. Builds without a key never get here.
#include "update/update_errors.hpp"
#include "update/update_verify.hpp"

Result<void> verifyUpdateSignature(std::string_view, std::string_view, std::string_view) {
  return fail(UpdateErrc::signingKeyInvalid, "Ed25519 signatures cannot be checked in the Windows build");
}
