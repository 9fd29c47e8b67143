#include "browser/device_identity.hpp"

#include <chrono>
#include <cstdint>

#include "browser/browser.hpp"

namespace {

uint64_t wallClockNanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

DeviceIdentity freshIdentity() {
  DeviceIdentity identity;
  identity.profileID = std::to_string(wallClockNanos());
  identity.userAgent = std::string(userAgentForReading(wallClockNanos()));
  return identity;
}
