/*
 * Checks for a newer release and installs it over the running program. CheckForUpdate makes one
 * direct fetch and decodes the answer with decodeUpdateCheckResponse and decodeField. ApplyUpdate
 * installs one release at a time. It resolves the download URL, streams the file into the
 * temporary directory and verifies it as an executable and, when a signing key is set, against a
 * detached signature. It then writes an updater script and its launcher, starts the updater
 * through the hooks and schedules the process to exit. Each step returns its first error, and no
 * later step runs after a failure.
 */
#include "update/update.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "common/http_client.hpp"
#include "common/json_codec.hpp"
#include "platform/file_io.hpp"
#include "platform/fresh_file.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "update/update_scripts.hpp"
#include "update/update_verify.hpp"
#include "update/version_windows.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCheckTimeout = 8s;
constexpr auto kDownloadTimeout = 60s;

// Names the JSON type found and the field: a number given for latest_version reads as json: cannot
// decode number into "latest_version" (string).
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
  // Keys compare regardless of ASCII case, so "Has_Update" sets HasUpdate. When an object holds
  // two spellings of one key, members apply in object order and the later one wins.
  if (equalsIgnoringAsciiCase(key, "has_update")) {
    if (!value.is_boolean()) return std::unexpected(typeError(value, "has_update", "boolean"));
    r.HasUpdate = value.get<bool>();
  } else if (equalsIgnoringAsciiCase(key, "latest_version")) {
    return text(r.LatestVersion, "latest_version");
  } else if (equalsIgnoringAsciiCase(key, "version_code")) {
    // Accepts signed integers and unsigned ones up to the int64 maximum: -1 and
    // 9223372036854775807 fit, while 9223372036854775808 and 1.5 are refused.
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

// Inclusive 2xx range: 204 counts as success, while 199 and 301 do not.
bool isSuccess(long status) { return status >= 200 && status <= 299; }

// "scheme://" at the start of `url`.
std::optional<std::string_view> urlScheme(std::string_view url) {
  size_t end = url.find("://");
  if (end == std::string_view::npos || !isUrlScheme(url.substr(0, end))) return std::nullopt;
  return url.substr(0, end);
}

// Streams the answer's body into `file`, which is created only once the answer has arrived.
Result<void> download(const std::string& url, const fs::path& file, const Settings& settings) {
  std::optional<platform::FreshFile> out;
  std::optional<Error> fileError;
  // Tries to create the file at most once; later calls return the first outcome, and a creation
  // failure stays in fileError.
  auto ensureOpen = [&] {
    if (out || fileError) return bool(out);
    auto created = platform::FreshFile::create(file, 0666);
    if (created) {
      out.emplace(std::move(*created));
    } else {
      fileError = created.error();
    }
    return bool(out);
  };
  HttpRequest request{.url = url,
                      .httpsOnly = true,
                      .proxy = "",
                      .timeout = kDownloadTimeout,
                      .extraCaFile = settings.extraCaFile,
                      .onBody = [&](std::string_view piece) {
                        if (!ensureOpen()) return false;
                        auto written = out->write(piece);
                        // The write error is kept, so it is reported once the fetch has returned.
                        if (!written) fileError = written.error();
                        return bool(written);
                      },
                      .maxBodyBytes = std::numeric_limits<size_t>::max()};
  auto response = httpFetch(request);
  if (!response) return std::unexpected(response.error());
  // A body with no bytes never reached onBody, so the file is created here and an empty download
  // still leaves a file behind.
  if (!ensureOpen()) return std::unexpected(*fileError);
  // Closed before any error is returned, so every path past here leaves the file closed. The file
  // error, then the body error, then the close error and last the status decide the result.
  auto closed = out->close();
  if (fileError) return std::unexpected(*fileError);
  if (!response->bodyError.empty()) return fail(response->bodyError);
  if (!closed) return closed;
  // An error page must never be installed as the program.
  if (!isSuccess(response->status)) return fail("업데이트 다운로드 실패: HTTP " + std::to_string(response->status));
  return {};
}

Result<void> checkSignature(const std::string& url, std::string_view data, const Settings& settings) {
  const std::string missing = "업데이트 서명을 받을 수 없습니다: ";
  auto response = httpFetch({.url = url + ".sig",
                             .httpsOnly = true,
                             .proxy = "",
                             .timeout = kDownloadTimeout,
                             .extraCaFile = settings.extraCaFile});
  if (!response) return fail(missing + response.error().detail);
  if (!isSuccess(response->status)) return fail(missing + "HTTP " + std::to_string(response->status));
  if (!response->bodyError.empty()) return fail(missing + response->bodyError);
  return verifyUpdateSignature(data, response->body, settings.updateSigningKey);
}

// Checks the download before anything may run it.
Result<void> verifyDownload(const std::string& url, const fs::path& file, const Settings& settings) {
  // The whole file is read once, and both checks run on those same bytes.
  auto bytes = platform::readWholeFile(file);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = checkUpdateExecutable(file, *bytes); !ok) return ok;
  // With no signing key set, only the executable check applies.
  if (settings.updateSigningKey.empty()) return {};
  return checkSignature(url, *bytes, settings);
}

Result<void> wrapError(Result<void> result, const std::string& prefix) {
  if (!result) return fail(prefix + result.error().detail);
  return {};
}

// u8string yields char8_t text; its bytes are copied unchanged, so paths reach the updater files
// as UTF-8.
std::string pathText(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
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
  // A top-level null yields the default record: no update, version code 0 and empty strings.
  if (value.is_null()) return r;
  if (!value.is_object()) return fail("json: cannot decode " + std::string(value.type_name()) + " into an update answer");
  for (const auto& [key, member] : value.items()) {
    if (auto ok = decodeField(r, key, member); !ok) return std::unexpected(ok.error());
  }
  return r;
}

std::string updateCheckUrl(const std::string& baseUrl, const std::string& version) {
  // The base URL and version are joined as they are, without escaping.
  return baseUrl + "/api/update/check?platform=desktop&app=corvane&current_version=" + version;
}

Result<UpdateCheckResponse> CheckForUpdate(const Settings& settings) {
  auto response = httpFetch({.url = updateCheckUrl(settings.updateBaseUrl, getRunningAppVersion()),
                             .proxy = "",
                             .timeout = kCheckTimeout,
                             .extraCaFile = settings.extraCaFile});
  // Only a failed fetch is an error here. The status is not looked at, so a 500 answer with a JSON
  // body still decodes.
  if (!response) return std::unexpected(response.error());
  // A body cut short is decoded as far as it goes; a broken JSON value then fails below.
  return decodeUpdateCheckResponse(response->body);
}

Result<std::string> resolveDownloadUrl(const std::string& baseUrl, const std::string& url) {
  if (url.starts_with("https://")) return url;
  if (auto scheme = urlScheme(url)) {
    return fail("다운로드 URL은 https만 사용할 수 있습니다: " + std::string(*scheme) + "://");
  }
  return baseUrl + url;
}

Result<std::string> ApplyUpdate(const Settings& settings, const std::string& url, const InstallerHooks& hooks) {
  // The download and updater files have fixed names: a second install at the same time would
  // replace the first one's files under it.
  static std::mutex installing;
  // Held for the whole call, so a second caller waits until the first returns, by which time the
  // first has already scheduled the exit.
  std::lock_guard lock(installing);
  if (url.empty()) return fail("다운로드 URL이 비어 있습니다");
  auto resolved = resolveDownloadUrl(settings.updateBaseUrl, url);
  if (!resolved) return std::unexpected(resolved.error());
  auto executable = hooks.executablePath();
  if (!executable) return std::unexpected(executable.error());
  fs::path tempDir = hooks.tempDir();
  fs::path downloadPath = tempDir / "Corvane_update.exe";

  // Verification comes before any updater file is written, so an unchecked download is never
  // handed to the updater.
  if (auto got = download(*resolved, downloadPath, settings); !got) return std::unexpected(got.error());
  if (auto ok = verifyDownload(*resolved, downloadPath, settings); !ok) return std::unexpected(ok.error());

  fs::path runDir = executable->parent_path();
  UpdaterValues values{.tempLog = pathText(tempDir / "corvane_update.log"),
                       .runLog = pathText(runDir / "corvane_update.log"),
                       .pid = platform::currentProcessId(),
                       .download = pathText(downloadPath),
                       .executable = pathText(*executable),
                       .runDir = pathText(runDir)};
  fs::path scriptPath = tempDir / "corvane_update.ps1";
  // The byte order mark lets the script's non-ASCII paths be read as UTF-8.
  std::string script = std::string(kUtf8ByteOrderMark) + updaterScript(values);
  if (auto ok = wrapError(platform::writeFreshFile(scriptPath, script, 0644), "업데이터 스크립트 작성 실패: "); !ok) {
    return std::unexpected(ok.error());
  }
  fs::path launcherPath = tempDir / "corvane_update.vbs";
  auto launcher = updaterLauncher(pathText(scriptPath));
  if (auto ok = wrapError(platform::writeFreshFile(launcherPath, launcher, 0644), "업데이터 런처 작성 실패: "); !ok) {
    return std::unexpected(ok.error());
  }
  auto started = hooks.startUpdater({.values = values, .launcher = launcherPath, .tempDir = tempDir});
  if (auto ok = wrapError(std::move(started), "업데이터 실행 실패: "); !ok) return std::unexpected(ok.error());

  // The updater waits for this process to end before it replaces the executable.
  std::thread([exit = hooks.exitProcess] {
    std::this_thread::sleep_for(kExitDelayAfterUpdate);
    exit();
  }).detach();
  return std::string("OK");
}
