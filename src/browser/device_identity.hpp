#pragma once
#include <string>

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
