#include "catalogue/proxy_sources.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "catalogue/catalogue_errors.hpp"
#include "catalogue/proxy_entry.hpp"
#include "common/http_client.hpp"
#include "common/json_codec.hpp"
#include "common/text.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kFreeListTimeout = 4s;
// A list of the 300 entries taken is a few KiB; public lists run to a few hundred KiB.
constexpr size_t kFreeListAnswerLimit = 4 << 20;
// The custom file holds proxy passwords.
constexpr unsigned kCustomFileMode = 0600;

std::optional<nlohmann::ordered_json> readJsonDataFile(std::string_view name, const DataFileFolders& folders) {
  auto content = readDataFile(name, folders);
  if (!content) return std::nullopt;
  return parseJsonDocument(*content);
}

// Entries of the working directory's custom file when that file exists. Absent when it does not
// exist; an error when it exists but cannot be read or decoded whole, so it must not be rewritten.
struct WorkingCustomFile {
  fs::path writePath;
  std::optional<std::vector<std::string>> entries;
};
Result<WorkingCustomFile> inspectWorkingCustomFile() {
  fs::path path(kCustomProxiesFile);
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return WorkingCustomFile{path, std::nullopt};
  if (ec) return fail(ec, path.string() + ": " + ec.message());
  fs::path writePath = path;
  if (fs::is_symlink(status)) {
    // Replace the file the link points at, keeping the link.
    writePath = fs::canonical(path, ec);
    if (ec) return fail(ec, path.string() + ": " + ec.message());
  }
  auto content = platform::readWholeFile(path);
  if (!content) return fail(content.error().code, content.error().detail + "; left as it is");
  auto document = parseJsonDocument(*content);
  DecodedTexts decoded = document ? decodeTexts(*document) : DecodedTexts{{}, false};
  if (!decoded.complete) {
    return fail(CatalogueErrc::customFileUndecodable,
                path.string() + " does not decode as a list of entries; left as it is");
  }
  return WorkingCustomFile{writePath, std::move(decoded.texts)};
}

// Loads the custom list, lets `edit` change it and writes it back when `edit` says it changed,
// all under the custom file's lock, so saves of other threads and processes lose nothing.
Result<void> editCustomFile(const DataFileFolders& folders,
                            const std::function<bool(std::vector<std::string>&)>& edit) {
  auto lock = platform::FileLock::acquire(fs::path(kCustomProxiesLockFile));
  if (!lock) return std::unexpected(lock.error());
  auto working = inspectWorkingCustomFile();
  if (!working) return std::unexpected(working.error());
  // Only a save that was killed leaves a temporary file while the lock is free.
  platform::removeStaleTemporaries(working->writePath);
  std::vector<std::string> entries = working->entries ? std::move(*working->entries) : loadCustomProxies(folders);
  if (!edit(entries)) return {};
  return platform::replaceFile(working->writePath, encodeJsonTexts(entries, /*indented=*/true), kCustomFileMode);
}

// Adds the normalised form of each entry not seen before.
void takeDistinct(const std::vector<std::string>& entries, std::unordered_set<std::string>& seen,
                  std::vector<std::string>& out) {
  for (const auto& entry : entries) {
    std::string normalised = normaliseProxyEntry(entry);
    if (normalised.empty() || !seen.insert(normalised).second) continue;
    out.push_back(std::move(normalised));
  }
}

// One record of the accounts file; only its proxy is read.
struct AccountRecord {
  std::string proxy;
};

std::optional<std::vector<std::string>> decodeAccountProxies(const nlohmann::ordered_json& document) {
  static constexpr TextKey<AccountRecord> kKeys[] = {{"proxy", &AccountRecord::proxy}};
  if (document.is_null()) return std::vector<std::string>{};
  if (!document.is_array()) return std::nullopt;
  std::vector<std::string> proxies;
  for (const auto& record : document) {
    auto account = decodeTextRecord<AccountRecord>(record, kKeys);
    if (!account) return std::nullopt;
    proxies.push_back(std::move(account->proxy));
  }
  return proxies;
}

}  // namespace

DataFileFolders DataFileFolders::system() {
  DataFileFolders folders;
  if (auto exe = platform::executablePath()) folders.executableDir = exe->parent_path();
  folders.dataFolder = platform::dataFileFolder();
  return folders;
}

std::vector<fs::path> dataFileCandidates(std::string_view name, const DataFileFolders& folders) {
  std::vector<fs::path> candidates{fs::path(name)};
  if (folders.executableDir) candidates.push_back((*folders.executableDir / name).lexically_normal());
  candidates.push_back((folders.dataFolder / name).lexically_normal());
  return candidates;
}

Result<std::string> readDataFile(std::string_view name, const DataFileFolders& folders) {
  for (const auto& candidate : dataFileCandidates(name, folders)) {
    if (auto content = platform::readWholeFile(candidate)) return content;
  }
  return fail(std::make_error_code(std::errc::no_such_file_or_directory), std::string(name) + ": not found");
}

std::vector<std::string> loadCustomProxies(const DataFileFolders& folders) {
  auto document = readJsonDataFile(kCustomProxiesFile, folders);
  return document ? decodeTexts(*document).texts : std::vector<std::string>{};
}

Result<void> saveCustomProxy(const std::string& entry, const DataFileFolders& folders) {
  return editCustomFile(folders, [&](std::vector<std::string>& entries) {
    if (std::ranges::find(entries, entry) != entries.end()) return false;
    entries.push_back(entry);
    return true;
  });
}

Result<void> removeCustomProxy(std::string_view entry, const DataFileFolders& folders) {
  std::string unwanted = normaliseProxyEntry(entry);
  return editCustomFile(folders, [&](std::vector<std::string>& entries) {
    return std::erase_if(entries, [&](const std::string& e) { return normaliseProxyEntry(e) == unwanted; }) > 0;
  });
}

std::vector<std::string> loadWebshareProxies(const DataFileFolders& folders) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> result;
  if (auto pool = readJsonDataFile(kWebsharePoolFile, folders)) {
    DecodedTexts decoded = decodeTexts(*pool);
    if (decoded.complete) takeDistinct(decoded.texts, seen, result);
  }
  if (auto accounts = readJsonDataFile(kAccountsFile, folders)) {
    if (auto proxies = decodeAccountProxies(*accounts)) takeDistinct(*proxies, seen, result);
  }
  return result;
}

namespace {

// Reads the list at `url` line by line, handing each trimmed line to `accept` until it answers
// false (then the rest of the body is not read). Whether `accept` asked to stop.
bool readList(const std::string& url, const Settings& settings, std::stop_token stop,
              const std::function<bool(std::string_view)>& accept) {
  std::string pending;  // the piece after the last line feed so far
  bool full = false;
  HttpRequest request{.url = url,
                      .timeout = kFreeListTimeout,
                      .extraCaFile = settings.extraCaFile,
                      .maxBodyBytes = kFreeListAnswerLimit};
  request.onBody = [&](std::string_view chunk) {
    // Only the new bytes are searched: one endless line costs no more than its length.
    size_t searchFrom = pending.size();
    pending.append(chunk);
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', searchFrom)) != std::string::npos; start = searchFrom = end + 1) {
      if (!accept(trimUnicodeSpace(std::string_view(pending).substr(start, end - start)))) {
        full = true;
        return false;  // the rest of the body is not wanted
      }
    }
    pending.erase(0, start);
    return true;
  };
  auto response = httpFetch(request, std::move(stop));
  if (full) return true;
  if (!response) return false;
  // A list cut at its size limit ends in a cut line.
  return !response->tooLarge && !accept(trimUnicodeSpace(pending));
}

}  // namespace

std::vector<std::string> fetchFreeProxies(const Settings& settings, std::stop_token stop) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  // False once the cap is reached.
  auto accept = [&](std::string_view line) {
    if (std::ranges::count(line, ':') == 1 && seen.emplace(line).second) result.emplace_back(line);
    return result.size() < kFreeProxyCap;
  };
  for (const auto& url : settings.freeListUrls) {
    if (stop.stop_requested()) break;
    if (readList(url, settings, stop, accept)) break;
  }
  return result;
}

std::vector<std::string> fetchSocksProxies(const Settings& settings, std::stop_token stop) {
  std::vector<std::string> result;
  // socks4a: the browser's names must reach the proxy, which plain SOCKS4 cannot carry.
  const std::pair<const std::string&, std::string_view> lists[] = {{settings.socks4ListUrl, "socks4a://"},
                                                                   {settings.socks5ListUrl, "socks5://"}};
  for (const auto& [url, scheme] : lists) {
    if (stop.stop_requested()) break;
    if (url.empty()) continue;
    std::unordered_set<std::string> seen;
    size_t taken = 0;
    readList(url, settings, stop, [&](std::string_view line) {
      if (std::ranges::count(line, ':') == 1 && seen.emplace(line).second) {
        result.push_back(std::string(scheme) + std::string(line));
        ++taken;
      }
      return taken < kSocksListCap;
    });
  }
  return result;
}
