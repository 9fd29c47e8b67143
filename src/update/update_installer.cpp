#include "update/update_installer.hpp"

#include <cstdio>
#include <optional>
#include <thread>

#include "common/http_client.hpp"
#include "common/report_escaped.hpp"
#include "common/url.hpp"
#include "platform/file_io.hpp"
#include "platform/fresh_file.hpp"
#include "update/update_errors.hpp"
#include "update/update_verify.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kDownloadTimeout = 60s;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// "scheme://" at the start of `url`.
std::optional<std::string_view> urlScheme(std::string_view url) {
  size_t end = url.find("://");
  if (end == std::string_view::npos || !isUrlScheme(url.substr(0, end))) return std::nullopt;
  return url.substr(0, end);
}

// Streams the answer's body into `file`, which is created only once the answer has arrived. A body
// longer than `maxBytes` ends the transfer there.
Result<void> download(const std::string& url, const fs::path& file, const Settings& settings, uint64_t maxBytes) {
  std::optional<platform::FreshFile> out;
  std::optional<Error> fileError;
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
                        if (!written) fileError = written.error();
                        return bool(written);
                      },
                      .maxBodyBytes = static_cast<size_t>(maxBytes)};
  auto response = httpFetch(request);
  if (!response) return std::unexpected(response.error());
  if (!ensureOpen()) return std::unexpected(*fileError);
  auto closed = out->close();
  if (response->tooLarge) return fail(UpdateErrc::downloadTooLarge, "more than " + std::to_string(maxBytes) + " bytes");
  if (fileError) return std::unexpected(*fileError);
  if (!response->bodyError.empty()) return fail(CommonErrc::outsideFailure, response->bodyError);
  if (!closed) return closed;
  // An error page must never be installed as the program.
  if (!isSuccess(response->status)) return fail(UpdateErrc::downloadRefused, "HTTP " + std::to_string(response->status));
  return {};
}

Result<void> checkSignature(const std::string& url, std::string_view data, const Settings& settings) {
  auto response = httpFetch({.url = url + ".sig",
                             .httpsOnly = true,
                             .proxy = "",
                             .timeout = kDownloadTimeout,
                             .extraCaFile = settings.extraCaFile});
  if (!response) return fail(UpdateErrc::signatureUnavailable, response.error().detail);
  if (!isSuccess(response->status)) return fail(UpdateErrc::signatureUnavailable, "HTTP " + std::to_string(response->status));
  if (!response->bodyError.empty()) return fail(UpdateErrc::signatureUnavailable, response->bodyError);
  return verifyUpdateSignature(data, response->body, settings.updateSigningKey);
}

// Checks the download before anything may run it.
Result<void> verifyDownload(const std::string& url, const fs::path& file, const Settings& settings) {
  auto bytes = platform::readWholeFile(file);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = checkUpdateExecutable(file, *bytes); !ok) return ok;
  if (settings.updateSigningKey.empty()) return {};
  return checkSignature(url, *bytes, settings);
}

// The updater waits for this process to end before it replaces the executable.
void endProcessSoon(std::function<void()> exitProcess) {
  std::thread([exitProcess = std::move(exitProcess)] {
    runReportingEscapes("update exit", [&] {
      std::this_thread::sleep_for(kExitDelayAfterUpdate);
      exitProcess();
    });
  }).detach();
}

std::string pathText(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

Result<std::string> resolveDownloadUrl(const std::string& baseUrl, const std::string& url) {
  if (url.starts_with("https://")) return url;
  if (auto scheme = urlScheme(url)) {
    return fail(UpdateErrc::insecureDownloadUrl, std::string(*scheme) + "://");
  }
  return baseUrl + url;
}

Result<std::string> UpdateInstaller::apply(const std::string& url) {
  std::lock_guard lock(installing_);
  if (handedOver_) return fail(UpdateErrc::alreadyInstalling, "an update has been handed to the updater already");
  if (url.empty()) return fail(UpdateErrc::emptyDownloadUrl, "empty download URL");
  auto resolved = resolveDownloadUrl(settings_.updateBaseUrl, url);
  if (!resolved) return std::unexpected(resolved.error());
  auto executable = options_.executablePath();
  if (!executable) return std::unexpected(executable.error());
  // Otherwise the program would end for an updater that can only fail (a packaged install in a
  // folder of the system's).
  if (!options_.mayReplace(*executable)) return fail(UpdateErrc::notReplaceable, pathText(*executable));
  fs::path tempDir = options_.tempDir();
  fs::path downloadPath = tempDir / "Corvane_update.exe";

  if (auto handed = downloadAndHandOver(*resolved, *executable, tempDir, downloadPath); !handed) {
    // A download the updater did not take is of no use, and nothing may run it later.
    std::error_code ignored;
    fs::remove(downloadPath, ignored);
    return std::unexpected(handed.error());
  }
  handedOver_ = true;
  endProcessSoon(options_.exitProcess);
  return std::string("OK");
}

Result<void> UpdateInstaller::downloadAndHandOver(const std::string& url, const fs::path& executable,
                                                  const fs::path& tempDir, const fs::path& downloadPath) {
  if (auto got = download(url, downloadPath, settings_, options_.maxDownloadBytes); !got) return got;
  if (auto ok = verifyDownload(url, downloadPath, settings_); !ok) return ok;
  fs::path runDir = executable.parent_path();
  UpdaterValues values{.tempLog = pathText(tempDir / "corvane_update.log"),
                       .runLog = pathText(runDir / "corvane_update.log"),
                       .pid = platform::currentProcessId(),
                       .download = pathText(downloadPath),
                       .executable = pathText(executable),
                       .runDir = pathText(runDir)};
  return options_.installUpdate({.values = values, .tempDir = tempDir});
}
