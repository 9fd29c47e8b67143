/*
 * Stores the local proxy's port as one decimal line in the config folder and reads it back,
 * treating anything unreadable as no port.
 */
#include "app/kept_port.hpp"

#include <charconv>
#include <string>

#include "common/text.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"

namespace {

constexpr const char* kPortFile = "local_port";

}  // namespace

uint16_t loadKeptPort(const std::filesystem::path& configFolder) {
  auto text = platform::readWholeFile(configFolder / kPortFile);
  if (!text) return 0;
  std::string_view digits = trimUnicodeSpace(*text);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Empty text, trailing characters ("8080x") and values above 65535 ("70000") all give 0, as a
  // missing file does.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return port;
}

Result<void> keepPort(const std::filesystem::path& configFolder, uint16_t port) {
  if (auto made = platform::makePrivateDirectory(configFolder); !made) return made;
  return platform::replaceFile(configFolder / kPortFile, std::to_string(port) + "\n", 0600);
}
