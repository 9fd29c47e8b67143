#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

// Which browser an executable is and which version it has, as the browser itself tells.
struct BrowserBuild {
  std::string product;  // "Chromium", "Chrome" or "Edge"
  std::string version;  // "156.0.8078.149"
  bool operator==(const BrowserBuild&) const = default;
  // The first number of the version: "156".
  std::string major() const;
};

// The operating system as the browser names it to sites ("Linux", "Windows").
std::string_view platformName();

// Reads the build of the browser at `executable` afresh (security updates move it): on Windows
// from the file's version resource, elsewhere from what `executable --version` prints. Fails when
// the browser does not say, or names a product other than the three.
Result<BrowserBuild> readBrowserBuild(const std::filesystem::path& executable);

// From the first line that is like "Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)",
// "Google Chrome 131.0.6778.85" or "Microsoft Edge 131.0.2903.70".
Result<BrowserBuild> parseVersionOutput(std::string_view output);

// From the fixed file information of the version resource of `executable`, which names the
// product: msedge.exe is Edge, chrome.exe Chrome, anything else Chromium.
Result<BrowserBuild> buildFromVersionResource(const std::filesystem::path& executable);

// The user-agent this build sends on this platform without any override, as the browser's own
// client hints describe it too: the reduced form, major version and zeros.
std::string presentedUserAgent(const BrowserBuild& build);
