#pragma once
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "platform/file_lock.hpp"

// The device the launched browser appears as: the profile ID names its profile directory; the
// user-agent is the one its browser presented at the last launch (empty before any).
struct DeviceIdentity {
  std::string profileID;
  std::string userAgent;
  bool operator==(const DeviceIdentity&) const = default;
};

// A new device: the ID is one wall-clock reading in nanoseconds since the epoch (decimal).
DeviceIdentity freshIdentity();

// The device kept in `configFolder`. Fails when there is none, or when what is there is not a
// device (an ID that is not decimal digits would name another directory).
Result<DeviceIdentity> loadIdentity(const std::filesystem::path& configFolder);

// The lock that every copy of the program holds while it reads the kept device and acts on it
// (launches its browser, replaces it), so that copies sharing `configFolder` agree. Made private
// first, like the device's folder.
Result<platform::FileLock> lockDevice(const std::filesystem::path& configFolder);

// Keeps the device in `configFolder` (made private first), replaced atomically, readable by the
// user only.
Result<void> saveIdentity(const std::filesystem::path& configFolder, const DeviceIdentity& identity);
