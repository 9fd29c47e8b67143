/*
 * Finds out which browser product and version an executable is. On Windows it decodes the fixed
 * file information of the executable's version resource. Elsewhere it runs the executable with
 * --version and parses the first line that reads as a product name followed by a four-number
 * version. From that it builds the user-agent the browser would send by itself. Failures on either
 * path come back as versionUnknown with a detail.
 */
#include "browser/browser_build.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "browser/browser_errors.hpp"
#include "common/text.hpp"
#include "executable/version_resource.hpp"
#include "platform/process.hpp"
#include "platform/version_info.hpp"

namespace fs = std::filesystem;

namespace {

// A browser prints its version at once; a wrapper script may take a moment to get there.
constexpr auto kVersionLimit = std::chrono::seconds(10);
constexpr size_t kVersionOutputCap = 4096;

// Since version 101 these browsers send only the major version, followed by zeros.
constexpr unsigned kFirstReducedMajor = 101;

bool isNumber(std::string_view text) {
  // Digits only, one to nine of them: empty parts, as in "1..2", and signs fail.
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "156.0.8078.149": four numbers.
bool isVersion(std::string_view text) {
  int parts = 0;
  // Counts the dot-separated parts: "156.0.8078.149" ends on its fourth part and passes, while
  // "1.2.3", "1.2.3.4.5" and "1.2.3." fail.
  for (size_t start = 0;; ++parts) {
    size_t dot = text.find('.', start);
    if (!isNumber(text.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return parts + 1 == 4;
    start = dot + 1;
  }
}

// The three products the locator looks for, by the name the browser gives itself.
std::string productOf(std::string_view name) {
  if (name.find("Edge") != std::string_view::npos) return "Edge";
  if (name.find("Chrome") != std::string_view::npos) return "Chrome";
  if (name.find("Chromium") != std::string_view::npos) return "Chromium";
  return {};
}

std::unexpected<Error> unknownVersion(std::string detail) {
  return fail(BrowserErrc::versionUnknown, std::move(detail));
}

// "<name> <version> <anything>": the product the name names and the version.
std::optional<BrowserBuild> parseVersionLine(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t start = 0; start < line.size();) {
    size_t end = line.find_first_of(" \t\r", start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    if (!isVersion(words[i])) continue;
    const char* nameEnd = words[i - 1].data() + words[i - 1].size();
    std::string_view name(words[0].data(), static_cast<size_t>(nameEnd - words[0].data()));
    std::string product = productOf(name);
    // The first version-shaped word decides; if its name is none of the three, later words are not
    // tried.
    if (product.empty()) return std::nullopt;
    return BrowserBuild{std::move(product), std::string(words[i])};
  }
  return std::nullopt;
}

}  // namespace

std::string BrowserBuild::major() const { return version.substr(0, version.find('.')); }

std::string_view platformName() {
#ifdef _WIN32
  return "Windows";
#else
  return "Linux";
#endif
}

Result<BrowserBuild> parseVersionOutput(std::string_view output) {
  // A wrapper script may print a line of its own first.
  for (size_t start = 0; start < output.size();) {
    // find gives npos on the last line, which min turns into the end of the output.
    size_t end = std::min(output.find('\n', start), output.size());
    if (auto build = parseVersionLine(output.substr(start, end - start))) return *build;
    start = end + 1;
  }
  return unknownVersion("the browser's version names no known browser and version: " +
                        std::string(output.substr(0, 200)));
}

Result<BrowserBuild> buildFromVersionResource(const fs::path& executable) {
  uint32_t size = platform::fileVersionInfoSize(executable);
  std::vector<std::byte> block(size);
  const void* value = nullptr;
  uint32_t length = 0;
  // A zero size means the file has no version resource. The length check makes sure the block
  // holds a whole fixed record before it is decoded.
  if (size == 0 || !platform::fileVersionInfo(executable, size, block.data()) ||
      !platform::verQueryValue(block.data(), size, "\\", &value, &length) || !value ||
      length < FixedFileInfo::kEncodedSize) {
    return unknownVersion(executable.string() + " has no version resource");
  }
  FixedFileInfo info = decodeFixedFileInfo(static_cast<const std::byte*>(value));
  if (info.dwSignature != FixedFileInfo::kSignature || info.dwFileVersionMS == 0) {
    return unknownVersion(executable.string() + " has no file version");
  }
  // Each 32-bit half holds two 16-bit numbers: MS 0x009C0000 and LS 0x1F8E0095 give
  // "156.0.8078.149".
  std::string version = std::to_string(info.dwFileVersionMS >> 16) + "." + std::to_string(info.dwFileVersionMS & 0xFFFF) +
                        "." + std::to_string(info.dwFileVersionLS >> 16) + "." +
                        std::to_string(info.dwFileVersionLS & 0xFFFF);
  std::string name = executable.filename().string();
  for (char& c : name) c = asciiLower(c);
  // Lower-cased first, so the case of the file name does not matter.
  std::string product = name == "msedge.exe" ? "Edge" : name == "chrome.exe" ? "Chrome" : "Chromium";
  return BrowserBuild{std::move(product), std::move(version)};
}

Result<BrowserBuild> readBrowserBuild(const fs::path& executable) {
#ifdef _WIN32
  // The Windows builds print nothing for --version.
  return buildFromVersionResource(executable);
#else
  auto output = platform::runForOutput(executable.string(), {"--version"}, kVersionLimit, kVersionOutputCap);
  // A failed run keeps its detail but is reported under versionUnknown.
  if (!output) return unknownVersion(output.error().detail);
  return parseVersionOutput(*output);
#endif
}

std::string presentedUserAgent(const BrowserBuild& build) {
#ifdef _WIN32
  constexpr std::string_view kPlatformToken = "Windows NT 10.0; Win64; x64";
#else
  constexpr std::string_view kPlatformToken = "X11; Linux x86_64";
#endif
  unsigned major = 0;
  std::string majorText = build.major();
  // A major that does not parse leaves 0, which falls to the full version below.
  std::from_chars(majorText.data(), majorText.data() + majorText.size(), major);
  std::string version = major >= kFirstReducedMajor ? majorText + ".0.0.0" : build.version;
  std::string ua = "Mozilla/5.0 (" + std::string(kPlatformToken) + ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                   version + " Safari/537.36";
  if (build.product == "Edge") ua += " Edg/" + version;
  return ua;
}
