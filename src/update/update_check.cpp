/*
 * Fetches the update server's check answer and decodes it into UpdateCheckResponse. checkForUpdate
 * builds the query URL from the configured base and the running version and makes one direct fetch
 * limited to eight seconds. It hands the body to decodeUpdateCheckResponse, which reads the first
 * JSON value and applies each object member through decodeField. Decoding stops at the first
 * member whose JSON type is wrong, and unknown keys pass through untouched.
 */
#include "update/update_check.hpp"

#include <chrono>
#include <limits>

#include "common/http_client.hpp"
#include "common/json_codec.hpp"
#include "common/text.hpp"
#include "update/version_windows.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto kCheckTimeout = 8s;

// Produces an invalidAnswer error, for example json: cannot decode boolean into "download_url"
// (string).
Error typeError(const nlohmann::ordered_json& value, std::string_view key, std::string_view wanted) {
  return Error{CommonErrc::invalidAnswer, "json: cannot decode " + std::string(value.type_name()) + " into \"" + std::string(key) + "\" (" +
               std::string(wanted) + ")"};
}

// Applies one member of the answer; null leaves the field as it is.
Result<void> decodeField(UpdateCheckResponse& r, std::string_view key, const nlohmann::ordered_json& value) {
  if (value.is_null()) return {};
  auto text = [&](std::string& field, std::string_view name) -> Result<void> {
    if (!value.is_string()) return std::unexpected(typeError(value, name, "string"));
    field = value.get<std::string>();
    return {};
  };
  // Matching ignores ASCII case, so "HAS_UPDATE" and "has_update" both set HasUpdate. If both
  // appear, the member that comes later in the object wins.
  if (equalsIgnoringAsciiCase(key, "has_update")) {
    if (!value.is_boolean()) return std::unexpected(typeError(value, "has_update", "boolean"));
    r.HasUpdate = value.get<bool>();
  } else if (equalsIgnoringAsciiCase(key, "latest_version")) {
    return text(r.LatestVersion, "latest_version");
  } else if (equalsIgnoringAsciiCase(key, "version_code")) {
    // Signed integers always fit, and unsigned ones fit up to 9223372036854775807. One more than
    // that, or a fraction such as 2.5, fails.
    bool fits = value.is_number_integer() &&
                (!value.is_number_unsigned() ||
                 value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
    if (!fits) return std::unexpected(typeError(value, "version_code", "64-bit integer"));
    r.VersionCode = value.get<int64_t>();
  } else if (equalsIgnoringAsciiCase(key, "download_url")) {
    return text(r.DownloadURL, "download_url");
  } else if (equalsIgnoringAsciiCase(key, "release_notes")) {
    return text(r.ReleaseNotes, "release_notes");
  }
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const UpdateCheckResponse& r) {
  j = nlohmann::ordered_json{{"has_update", r.HasUpdate},
                             {"latest_version", r.LatestVersion},
                             {"version_code", r.VersionCode},
                             {"download_url", r.DownloadURL},
                             {"release_notes", r.ReleaseNotes}};
}

Result<UpdateCheckResponse> decodeUpdateCheckResponse(std::string_view body) {
  // The first value only: what follows it is never looked at. A stray byte that is not UTF-8 (in
  // the release notes, say) reads as U+FFFD instead of failing the whole check.
  auto parsed = readFirstJsonValue(body);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::ordered_json& value = *parsed;
  UpdateCheckResponse r;
  if (value.is_null()) return r;
  // A top-level array, string, number or boolean fails, and the message names the type found.
  if (!value.is_object()) return fail(CommonErrc::invalidAnswer, "json: cannot decode " + std::string(value.type_name()) + " into an update answer");
  for (const auto& [key, member] : value.items()) {
    if (auto ok = decodeField(r, key, member); !ok) return std::unexpected(ok.error());
  }
  return r;
}

std::string updateCheckUrl(const std::string& baseUrl, const std::string& version) {
  return baseUrl + "/api/update/check?platform=desktop&app=corvane&current_version=" + version;
}

Result<UpdateCheckResponse> checkForUpdate(const Settings& settings) {
  auto response = httpFetch({.url = updateCheckUrl(settings.updateBaseUrl, getRunningAppVersion()),
                             .proxy = "",
                             .timeout = kCheckTimeout,
                             .extraCaFile = settings.extraCaFile});
  // The answer's status is never checked, so an error status whose body is valid JSON still
  // decodes.
  if (!response) return std::unexpected(response.error());
  // A body cut short is decoded as far as it goes; a broken JSON value then fails below.
  return decodeUpdateCheckResponse(response->body);
}
