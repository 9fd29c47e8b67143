#pragma once
// Asking the update server for a newer release.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "settings.hpp"

// The update server's answer. The decision is the server's; the program compares nothing.
struct UpdateCheckResponse {
  bool HasUpdate = false;
  std::string LatestVersion;
  int64_t VersionCode = 0;
  std::string DownloadURL;
  std::string ReleaseNotes;
  bool operator==(const UpdateCheckResponse&) const = default;
};
void to_json(nlohmann::ordered_json& j, const UpdateCheckResponse& r);

// Decodes the first JSON value of `body`; what follows it is ignored. "null" gives the zero
// record, unknown keys are skipped, missing or null keys stay zero, and a value of the wrong JSON
// type fails. Keys match regardless of ASCII letter case.
Result<UpdateCheckResponse> decodeUpdateCheckResponse(std::string_view body);

std::string updateCheckUrl(const std::string& baseUrl, const std::string& version);

// One GET within 8 seconds, direct (never through the local proxy or an upstream), whatever the
// answer's status code.
Result<UpdateCheckResponse> checkForUpdate(const Settings& settings);
