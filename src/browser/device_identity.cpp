/*
 * Keeps the device identity as a two-field JSON file in the config folder, guarded by a separate
 * lock file beside it. Loading accepts only a JSON object with a digit-only profile ID of at most
 * 20 characters and an optional printable-ASCII user-agent of at most 1024 characters. Saving
 * writes both fields, readable by the user only. A fresh identity takes its ID from the wall clock
 * in nanoseconds and has no user-agent. Saving and locking each make the folder private before
 * touching it.
 */
#include "browser/device_identity.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/file_io.hpp"
#include "platform/paths.hpp"

namespace {

constexpr std::string_view kIdentityFile = "device.json";
constexpr std::string_view kLockFile = "device.lock";
// Nanoseconds since the epoch fit in 20 digits until long after anyone cares.
constexpr size_t kMaxProfileIDLength = 20;
constexpr size_t kMaxUserAgentLength = 1024;

uint64_t wallClockNanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool isProfileID(const std::string& id) {
  return !id.empty() && id.size() <= kMaxProfileIDLength &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Printable ASCII, as every user-agent is; empty before the first launch.
bool isUserAgent(const std::string& ua) {
  return ua.size() <= kMaxUserAgentLength &&
         std::all_of(ua.begin(), ua.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

DeviceIdentity freshIdentity() {
  // Two calls within the same clock tick give the same ID, so a caller that needs a different one
  // must compare and ask again.
  return DeviceIdentity{std::to_string(wallClockNanos()), {}};
}

Result<DeviceIdentity> loadIdentity(const std::filesystem::path& configFolder) {
  auto text = platform::readWholeFile(configFolder / kIdentityFile);
  if (!text) return std::unexpected(text.error());
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Gives the value under key only when the document is an object and that value is a string;
  // unparsable text yields a discarded value, which is no object, so both lookups come back null.
  auto textOf = [&](const char* key) -> const nlohmann::json* {
    auto it = json.is_object() ? json.find(key) : json.end();
    return it != json.end() && it->is_string() ? &*it : nullptr;
  };
  const auto* id = textOf("profile_id");
  const auto* ua = textOf("user_agent");
  if (!id) return fail(CommonErrc::invalidAnswer, std::string(kIdentityFile) + " holds no device");
  // A missing or non-string "user_agent" reads as empty, which isUserAgent accepts.
  DeviceIdentity identity{id->get<std::string>(), ua ? ua->get<std::string>() : std::string()};
  if (!isProfileID(identity.profileID) || !isUserAgent(identity.userAgent)) {
    return fail(CommonErrc::invalidAnswer, std::string(kIdentityFile) + " holds a malformed device");
  }
  return identity;
}

Result<void> saveIdentity(const std::filesystem::path& configFolder, const DeviceIdentity& identity) {
  if (auto made = platform::makePrivateDirectory(configFolder); !made) return made;
  nlohmann::json json{{"profile_id", identity.profileID}, {"user_agent", identity.userAgent}};
  return platform::replaceFile(configFolder / kIdentityFile, json.dump(2) + "\n", 0600);
}

Result<platform::FileLock> lockDevice(const std::filesystem::path& configFolder) {
  if (auto made = platform::makePrivateDirectory(configFolder); !made) return std::unexpected(made.error());
  return platform::FileLock::acquire(configFolder / kLockFile);
}
