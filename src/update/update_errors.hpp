#pragma once
#include <system_error>

// Failures of the update check and the installer that are the program's own. Which sentence the
// user sees for each is decided in src/app/user_texts.cpp.
enum class UpdateErrc {
  emptyDownloadUrl = 1,
  insecureDownloadUrl,   // detail: the refused scheme, as "http://"
  downloadRefused,       // the answer's status is not a success; detail: "HTTP <status>"
  downloadTooLarge,      // the answer went past the download limit
  notAnExecutable,       // detail: why the download is not a program for this system
  signatureUnavailable,  // detail: why the signature could not be fetched
  signingKeyInvalid,     // the key built into the program cannot be read
  signatureMalformed,
  signatureInvalid,
  updaterWriteFailed,    // detail: the file system's text
  updaterStartFailed,    // detail: the process start's text
  alreadyInstalling,     // an earlier call handed its download to the updater; the program is ending
  notReplaceable,        // the user may not replace the program's file (a packaged install); detail: its path
  launcherWriteFailed,   // the Windows updater's launcher; detail: the file system's text
};

const std::error_category& updateCategory();
inline std::error_code make_error_code(UpdateErrc e) { return {static_cast<int>(e), updateCategory()}; }
template <>
struct std::is_error_code_enum<UpdateErrc> : std::true_type {};
