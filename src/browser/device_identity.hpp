#pragma once
#include <filesystem>
#include <string>

#include "common/error.hpp"

// The device the launched browser appears as: the profile ID names its profile directory, the
// user-agent is what it announces to every site.
struct DeviceIdentity {
  std::string profileID;
  std::string userAgent;
  bool operator==(const DeviceIdentity&) const = default;
};

// A new device: the ID is one wall-clock reading in nanoseconds since the epoch (decimal), the
// user-agent the table entry for a second reading.
DeviceIdentity freshIdentity();

// The device kept in `configFolder` by an earlier run. Fails when there is none, or when what is
// there is not a device (an ID that is not decimal digits would name another directory).
Result<DeviceIdentity> loadIdentity(const std::filesystem::path& configFolder);

// Keeps the device in `configFolder` (made private first), replaced atomically, readable by the
// user only.
Result<void> saveIdentity(const std::filesystem::path& configFolder, const DeviceIdentity& identity);
