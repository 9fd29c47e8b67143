/*
 * Tests the update path: checkForUpdate against a fake TLS server, UpdateInstaller::apply with
 * RecordedInstall hooks that capture the updater launch and the process exit instead of performing
 * them, the App's bound methods, and the shell updater script run as a real process. UpdateServer
 * serves fixed answers by request target under a mutex, so a test may change answers while the
 * server thread reads them. SigningKey supplies Ed25519 keys and signatures, and hostWithVersion
 * patches the host's file version. The process tests check the updater's stamped log lines.
 */
#include "update/update_check.hpp"
#include "update/update_errors.hpp"
#include "update/update_installer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "app/app.hpp"
#include "app/user_texts.hpp"
#include "executable/executable_image.hpp"
#include "executable/version_resource.hpp"
#include "fake_server.hpp"
#include "pe_fixture.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"
#include "update/update_scripts.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Copies of this program act both as the running program and as the downloaded release.
const fs::path kHost = fs::path(CORVANE_TEST_HOSTS_DIR) / "update_host";

// Standard padded Base64: every 3 input bytes, counting a final partial group, become 4
// characters, so 64 signature bytes give 4 * ((64 + 2) / 3) = 88 characters.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  int(bytes.size()));
  return out;
}

// An Ed25519 key pair made for the test.
class SigningKey {
 public:
  // Each construction generates a fresh key pair, so `key` and `otherKey` in the tests hold
  // different keys; the unique_ptr frees the key with EVP_PKEY_free.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  // Writes the public key as PEM into a memory BIO and copies the BIO's buffer into the string
  // before the BIO is freed.
  std::string publicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
  }
  // The raw 32-byte public key in Base64, the second key form the signature test gives the
  // installer.
  std::string publicRawBase64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return base64(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  // The 64 raw signature bytes.
  std::string sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t n = sig.size();
    // Ed25519 signs the whole message in one pass, so no digest is named and all of the data goes
    // to EVP_DigestSign at once.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A fake update server over TLS on 127.0.0.1: fixed answers by request target, 404 otherwise.
class UpdateServer {
 public:
  // ca_ is declared before server_, so it is built first and can be handed to the server; the
  // handler passes every request to answer.
  explicit UpdateServer(const fs::path& dir)
      : ca_(makeTestCa(dir)), server_([this](const FakeRequest& r) { return answer(r); }, ca_) {}
  // Replaces any earlier answer for the same target, so a test can reuse one target across cases.
  void set(const std::string& target, FakeResponse response) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(response);
  }
  // Points the client at this server and adds the test CA, without which certificate verification
  // fails, as the untrusted case below shows.
  Settings settings() const {
    Settings s;
    s.updateBaseUrl = server_.url();
    s.extraCaFile = ca_.caCertFile.string();
    return s;
  }
  std::string caFile() const { return ca_.caCertFile.string(); }
  FakeHttpServer& http() { return server_; }

 private:
  // Runs for each request on the server's side; targets match exactly, including the query string.
  FakeResponse answer(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(r.target);
    return it != answers_.end() ? it->second : FakeResponse{.status = 404, .body = "not found"};
  }
  TestCa ca_;
  std::mutex mu_;
  std::map<std::string, FakeResponse> answers_;
  // Declared last, so it is destroyed before the answers_ and mu_ that its handler reads.
  FakeHttpServer server_;
};

// A copy of the test host with another file version written into its version resource.
std::string hostWithVersion(VersionQuad version) {
  std::string bytes = readFile(kHost);
  auto extent = findVersionResource(ByteSource::ofBuffer(bytes));
  // The extent's offset locates the version block inside bytes; the span views it in place.
  std::span block(reinterpret_cast<const std::byte*>(bytes.data() + extent.value().offset), extent->size);
  auto root = queryVersionValue(block, "\\");
  // The root value's data points into bytes, so subtracting the buffer start gives the fixed file
  // info's offset in the file.
  size_t at = size_t(root.value().data - reinterpret_cast<const std::byte*>(bytes.data()));
  // Writes the most significant version word at byte 8 and the least at byte 12, each
  // little-endian: a word 0x0001000C becomes the bytes 0C 00 01 00.
  for (auto [offset, word] : {std::pair{8, version.ms()}, std::pair{12, version.ls()}}) {
    for (int i = 0; i < 4; ++i) bytes[at + offset + i] = char(word >> (8 * i));
  }
  return bytes;
}

// Installer hooks that keep everything inside a temporary directory and record what the
// installer would have started and when it would have ended the process.
struct RecordedInstall {
  // Both directories exist up front: the installer writes into tempDir, and the hooks report
  // runDir as the program's location.
  explicit RecordedInstall(const fs::path& root) : runDir(root / "run"), tempDir(root / "tmp") {
    fs::create_directories(runDir);
    fs::create_directories(tempDir);
  }
  // These lambdas capture this, so the options must not outlive this object; exitProcess instead
  // captures the shared ExitState, so it stays usable if the exit task runs later.
  InstallerOptions options() {
    return {.executablePath = [this]() -> Result<fs::path> { return runDir / "Corvane"; },
            .tempDir = [this] { return tempDir; },
            .installUpdate = [this](const UpdateInstall& i) -> Result<void> {
              // Records the launch and returns startResult, which a test sets to a failure to act
              // as an updater that cannot start.
              launches.push_back(i);
              return startResult;
            },
            .exitProcess = [state = exitState] {
              std::lock_guard lock(state->mu);
              state->at = Clock::now();
              state->cv.notify_all();
            }};
  }
  // Returns the recorded exit time, or nothing if none came within limit; tests use it both to
  // check that the exit happened and to measure its delay.
  std::optional<Clock::time_point> waitForExit(std::chrono::milliseconds limit) {
    std::unique_lock lock(exitState->mu);
    exitState->cv.wait_for(lock, limit, [&] { return exitState->at.has_value(); });
    return exitState->at;
  }

  struct ExitState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> at;
  };
  fs::path runDir, tempDir;
  std::vector<UpdateInstall> launches;
  Result<void> startResult;
  std::shared_ptr<ExitState> exitState = std::make_shared<ExitState>();
};

// Sorted, so directory contents compare the same whatever order the iterator returns.
std::vector<std::string> fileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---- Update check ----

TEST(CheckForUpdate, AsksWithTheRunningVersionAndIgnoresTheStatus) {
  TempDir dir;
  UpdateServer server(dir.path());
  // The query must carry the running version, 1.0.11, exactly as written.
  const std::string target = "/api/update/check?platform=desktop&app=corvane&current_version=1.0.11";
  // A 500 status with a valid JSON body must still succeed, so only the body decides the result.
  server.set(target, {.status = 500, .body = R"({"has_update":false,"latest_version":"1.0.11"} )"});
  auto got = checkForUpdate(server.settings());
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(*got, (UpdateCheckResponse{false, "1.0.11"}));
  auto requests = server.http().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, target);
  EXPECT_TRUE(requests[0].body.empty());
  // updateCheckUrl appends the same path and query to whatever base URL it is given.
  EXPECT_EQ(updateCheckUrl("https://u.example", "1.0.11"),
            "https://u.example/api/update/check?platform=desktop&app=corvane&current_version=1.0.11");
}

TEST(CheckForUpdate, FailsOnNoAnswerBadBodyAndAfterEightSeconds) {
  TempDir dir;
  UpdateServer server(dir.path());
  Settings settings = server.settings();

  // Without the test CA, the server's certificate cannot be verified, so the check must fail.
  Settings untrusted = settings;
  untrusted.extraCaFile.clear();
  EXPECT_FALSE(checkForUpdate(untrusted)) << "certificate not checked";

  const std::string target = "/api/update/check?platform=desktop&app=corvane&current_version=1.0.11";
  server.set(target, {.status = 502, .body = "<html>Bad Gateway</html>"});
  EXPECT_FALSE(checkForUpdate(settings));

  // The answer is delayed 12 s; the check must give up after about eight seconds, accepted between
  // 7.5 s and 11 s.
  server.set(target, {.body = "{}", .delay = 12s});
  auto start = Clock::now();
  auto late = checkForUpdate(settings);
  auto took = Clock::now() - start;
  EXPECT_FALSE(late);
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 11s);
}

// ---- Installer ----

TEST(ApplyUpdate, HandsTheDownloadToThePlatformsUpdaterAndEndsOneSecondLater) {
  TempDir dir;
  UpdateServer server(dir.path());
  std::string release = readFile(kHost);
  server.set("/dl/Corvane", {.body = release});
  RecordedInstall install(dir.path());

  // A relative download path is joined to the server from the settings.
  auto got = UpdateInstaller(server.settings(), install.options()).apply("/dl/Corvane");
  auto answered = Clock::now();
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(*got, "OK");
  auto exited = install.waitForExit(10s);
  ASSERT_TRUE(exited);
  // The exit must come about one second after apply returns, accepted between 950 ms and 3 s.
  EXPECT_GE(*exited - answered, 950ms);
  EXPECT_LT(*exited - answered, 3s);

  const fs::path tmp = install.tempDir;
  // Only the download is written here, because the recording hook stands in for the real updater
  // start that would write the script.
  EXPECT_EQ(fileNames(tmp), (std::vector<std::string>{"Corvane_update.exe"}));
  EXPECT_EQ(readFile(tmp / "Corvane_update.exe"), release);
  // The updater receives both log paths, this process's pid to wait for, the download, the
  // executable to replace and its directory.
  UpdaterValues values{.tempLog = (tmp / "corvane_update.log").string(),
                       .runLog = (install.runDir / "corvane_update.log").string(),
                       .pid = ::getpid(),
                       .download = (tmp / "Corvane_update.exe").string(),
                       .executable = (install.runDir / "Corvane").string(),
                       .runDir = install.runDir.string()};
  ASSERT_EQ(install.launches.size(), 1u);
  EXPECT_EQ(install.launches[0].values, values);
  EXPECT_EQ(install.launches[0].tempDir, tmp);

  // umask can only be read by setting it, so it is set to 0 and restored at once; the download
  // must get 0666 less the mask, for example 0644 under a mask of 022.
  mode_t mask = ::umask(0);
  ::umask(mask);
  auto mode = [](const fs::path& p) { return unsigned(fs::status(p).permissions()); };
  EXPECT_EQ(mode(tmp / "Corvane_update.exe"), 0666u & ~mask);
}

// Relative paths are accepted elsewhere in these tests, but an empty URL and any non-https scheme
// are refused before a request or a file write, and the message names the scheme that was given.
TEST(ApplyUpdate, RefusedUrlsFetchAndWriteNothing) {
  TempDir dir;
  UpdateServer server(dir.path());
  RecordedInstall install(dir.path());
  struct Case {
    std::string url, error;
  } cases[] = {
      {"", "다운로드 URL이 비어 있습니다"},
      {"http://127.0.0.1/Corvane", "다운로드 URL은 https만 사용할 수 있습니다: http://"},
      {"file:///etc/passwd", "다운로드 URL은 https만 사용할 수 있습니다: file://"},
  };
  for (const auto& c : cases) {
    auto got = UpdateInstaller(server.settings(), install.options()).apply(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(userText(got.error()), c.error);
  }
  EXPECT_TRUE(server.http().requests().empty());
  EXPECT_TRUE(fs::is_empty(install.tempDir));
}

TEST(ApplyUpdate, AProgramTheUserMayNotReplaceIsRefusedBeforeTheDownload) {
  TempDir dir;
  UpdateServer server(dir.path());
  RecordedInstall install(dir.path());
  auto options = install.options();
  fs::path asked;
  // The hook is asked about the executable path; refusing stops apply before any download or
  // launch.
  options.mayReplace = [&](const fs::path& file) {
    asked = file;
    return false;
  };
  auto got = UpdateInstaller(server.settings(), options).apply("/Corvane");
  ASSERT_FALSE(got);
  EXPECT_EQ(userText(got.error()), "이 위치의 프로그램은 스스로 업데이트할 수 없습니다. 설치한 방법(패키지 관리자)으로 업데이트하세요: " +
                                       (install.runDir / "Corvane").string());
  EXPECT_EQ(asked, install.runDir / "Corvane");
  EXPECT_TRUE(server.http().requests().empty());
  EXPECT_TRUE(install.launches.empty());
}

TEST(ApplyUpdate, BadDownloadsNeverReachTheUpdater) {
  TempDir dir;
  UpdateServer server(dir.path());
  std::string release = readFile(kHost);
  // A plain-HTTP server holding a valid release; the redirect case points at it, and it must never
  // receive a connection.
  FakeHttpServer plain([&](const FakeRequest&) { return FakeResponse{.body = release}; });
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string errorStart;
  } cases[] = {
      {"redirect to plain http", {.status = 302, .headers = {{"Location", plain.url() + "/Corvane"}}}, ""},
      // Even a good executable is refused when the status says the answer is not the file.
      {"status 404", {.status = 404, .body = release}, "업데이트 다운로드 실패: HTTP 404"},
      {"status 500 error page", {.status = 500, .body = "<html>oops</html>"}, "업데이트 다운로드 실패: HTTP 500"},
      {"broken midway", {.body = release, .cutBodyAfter = release.size() / 3}, ""},
      {"not an executable", {.body = "<html>maintenance</html>"}, "다운로드한 파일이 이 시스템의 실행 파일이 아닙니다"},
      {"another platform's program", {.body = buildPe({.versionResource = encodeVersionResource({.fileVersion = {2, 0, 0, 0}})})},
       "다운로드한 파일이 이 시스템의 실행 파일이 아닙니다"},
  };
  // An empty errorStart matches any message, because every string starts with the empty string.
  for (const auto& c : cases) {
    // Each case gets its own directories, so a file left by one case cannot be blamed on another.
    RecordedInstall install(dir.path() / c.name);
    server.set("/dl/Corvane", c.answer);
    auto got = UpdateInstaller(server.settings(), install.options()).apply("/dl/Corvane");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(userText(got.error()).starts_with(c.errorStart)) << c.name << ": " << userText(got.error());
    EXPECT_TRUE(install.launches.empty()) << c.name;
    // Nothing is left for anyone to run, not even a part.
    EXPECT_TRUE(fs::is_empty(install.tempDir)) << c.name;
  }
  // The redirect to plain HTTP must be refused before it is followed.
  EXPECT_EQ(plain.connectionsAccepted(), 0u);
}

TEST(ApplyUpdate, DownloadsEndAtTheLimit) {
  TempDir dir;
  UpdateServer server(dir.path());
  const std::string release = readFile(kHost);
  server.set("/dl/Corvane", {.body = release});
  // The limit equal to the release size succeeds, so the size check is inclusive; one byte less,
  // or 4096, must fail.
  for (uint64_t limit : {uint64_t(release.size()), uint64_t(release.size() - 1), uint64_t(4096)}) {
    RecordedInstall install(dir.path() / std::to_string(limit));
    InstallerOptions options = install.options();
    options.maxDownloadBytes = limit;
    auto got = UpdateInstaller(server.settings(), options).apply("/dl/Corvane");
    if (limit >= release.size()) {
      EXPECT_TRUE(got) << limit << ": " << got.error().detail;
      continue;
    }
    ASSERT_FALSE(got) << limit;
    EXPECT_EQ(got.error().code, UpdateErrc::downloadTooLarge) << limit << ": " << got.error().detail;
    EXPECT_EQ(userText(got.error()), "업데이트 다운로드 실패: 파일이 너무 큽니다");
    EXPECT_TRUE(install.launches.empty());
    // The partial download must be removed, not left in tempDir.
    EXPECT_TRUE(fs::is_empty(install.tempDir)) << limit;
  }
}

// A signing key in Settings turns verification on; the signature is fetched from the download URL
// plus .sig, either as Base64 text, even with a trailing newline, or as raw bytes, and the key may
// be PEM or raw Base64.
TEST(ApplyUpdate, SignatureMustVerifyWhenTheBuildCarriesAKey) {
  TempDir dir;
  UpdateServer server(dir.path());
  SigningKey key, otherKey;
  std::string release = readFile(kHost);
  server.set("/dl/Corvane", {.body = release});
  struct Case {
    const char* name;
    std::string publicKey;
    std::optional<FakeResponse> signature;
    std::string errorStart;  // empty: installs
  } cases[] = {
      {"good, PEM key, Base64 signature", key.publicPem(), FakeResponse{.body = base64(key.sign(release)) + "\n"}, ""},
      {"good, raw key, raw signature", key.publicRawBase64(), FakeResponse{.body = key.sign(release)}, ""},
      {"signed by another key", key.publicPem(), FakeResponse{.body = base64(otherKey.sign(release))},
       "업데이트 서명이 올바르지 않습니다"},
      {"signature of other bytes", key.publicPem(), FakeResponse{.body = base64(key.sign(release + "x"))},
       "업데이트 서명이 올바르지 않습니다"},
      {"garbage signature", key.publicPem(), FakeResponse{.body = "not a signature"}, "업데이트 서명이 올바르지 않습니다"},
      {"missing signature", key.publicPem(), std::nullopt, "업데이트 서명을 받을 수 없습니다: HTTP 404"},
      {"unusable key in the build", "not a key", FakeResponse{.body = base64(key.sign(release))},
       "업데이트 서명 키가 올바르지 않습니다"},
  };
  for (const auto& c : cases) {
    RecordedInstall install(dir.path() / c.name);
    if (c.signature) {
      server.set("/dl/Corvane.sig", *c.signature);
    } else {
      // With no signature to serve, the server answers 404, which must be reported as a missing
      // signature.
      server.set("/dl/Corvane.sig", {.status = 404});
    }
    Settings settings = server.settings();
    settings.updateSigningKey = c.publicKey;
    auto got = UpdateInstaller(settings, install.options()).apply("/dl/Corvane");
    if (c.errorStart.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().detail;
      EXPECT_EQ(install.launches.size(), 1u) << c.name;
      EXPECT_TRUE(install.waitForExit(10s)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(userText(got.error()).starts_with(c.errorStart)) << c.name << ": " << userText(got.error());
      EXPECT_TRUE(install.launches.empty()) << c.name;
      // After a refusal, the download is not left where the updater would look for it.
      EXPECT_FALSE(fs::exists(install.tempDir / "Corvane_update.exe")) << c.name;
    }
  }
}

// The updater installs the download once the program has ended, so nothing may touch that file
// after a call has succeeded: a call waiting behind it and a later one are both refused.
TEST(ApplyUpdate, OnceOneSucceededFurtherCallsAreRefused) {
  TempDir dir;
  UpdateServer server(dir.path());
  const std::string release = readFile(kHost);
  // The one-second delay keeps the first call downloading while the other two calls run.
  server.set("/dl/a", {.body = release, .delay = 1s});
  // /dl/b holds another version, so any download from it would show in the request count or in the
  // file handed over.
  server.set("/dl/b", {.body = hostWithVersion({2, 0, 0, 0})});
  RecordedInstall install(dir.path());
  std::vector<std::string> handedOver;  // the downloads the updater was given
  InstallerOptions options = install.options();
  // Reads the file at the moment it is handed over, before anything else could touch it.
  options.installUpdate = [&](const UpdateInstall& i) -> Result<void> {
    handedOver.push_back(readFile(i.values.download));
    return {};
  };
  UpdateInstaller installer(server.settings(), options);

  auto first = std::async(std::launch::async, [&] { return installer.apply("/dl/a"); });
  // Waits until the first request reaches the server, so the first call is known to be under way
  // before the others begin.
  ASSERT_TRUE(waitUntil([&] { return server.http().requests().size() == 1; }, 30s));
  auto waiting = installer.apply("/dl/b");
  auto later = installer.apply("/dl/b");
  auto firstResult = first.get();
  ASSERT_TRUE(firstResult) << firstResult.error().detail;
  for (const auto& refused : {waiting, later}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, UpdateErrc::alreadyInstalling);
    EXPECT_EQ(userText(refused.error()), "업데이트를 이미 설치하고 있습니다");
  }
  // Only the first call ever made a request.
  EXPECT_EQ(server.http().requests().size(), 1u);
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_TRUE(handedOver[0] == release);
  EXPECT_TRUE(readFile(install.tempDir / "Corvane_update.exe") == release);
  EXPECT_TRUE(install.waitForExit(10s));
}

TEST(ApplyUpdate, LaterStepsReportTheirFailures) {
  TempDir dir;
  UpdateServer server(dir.path());
  server.set("/dl/Corvane", {.body = readFile(kHost)});
  enum Break { Executable, Script, Start };
  struct Case {
    Break what;
    std::string errorStart;
  } cases[] = {
      {Executable, "no executable here"},
      {Script, "업데이터 스크립트 작성 실패: "},
      {Start, "업데이터 실행 실패: cannot start"},
  };
  for (const auto& c : cases) {
    // The enum's numeric value, 0 to 2, names each case's directory.
    RecordedInstall install(dir.path() / std::to_string(c.what));
    InstallerOptions options = install.options();
    if (c.what == Executable) {
      // The path lookup fails, and its detail must reach the user unchanged.
      options.executablePath = []() -> Result<fs::path> {
        return fail(std::make_error_code(std::errc::no_such_file_or_directory), "no executable here");
      };
    }
    if (c.what == Script) {
      // The real updater start, with a non-empty directory where its script goes: it cannot be
      // removed or replaced, so nothing is started.
      fs::create_directories(install.tempDir / "corvane_update.sh" / "x");
      // startUpdater is the real start, which must fail while writing its script.
      options.installUpdate = startUpdater;
    }
    if (c.what == Start) install.startResult = fail(UpdateErrc::updaterStartFailed, "cannot start");
    auto got = UpdateInstaller(server.settings(), options).apply("/dl/Corvane");
    ASSERT_FALSE(got) << c.errorStart;
    EXPECT_TRUE(userText(got.error()).starts_with(c.errorStart)) << userText(got.error());
    EXPECT_FALSE(fs::exists(install.tempDir / "Corvane_update.exe")) << c.errorStart;
    // After any failure, no exit may come within 1.5 s, longer than the one-second delay that
    // follows a success.
    EXPECT_FALSE(install.waitForExit(1500ms)) << "the process must keep running after " << c.errorStart;
  }
}

// The task that ends the process after an install reports an exception escaping it on standard
// error, instead of taking the program down through std::terminate.
TEST(ApplyUpdateDeathTest, AnEscapedExceptionOfTheExitTaskIsReported) {
  // The threadsafe style re-executes the test binary for the death test, since this test starts
  // server threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 7 only when apply succeeded and the exit task threw.
  // std::_Exit skips destructors, so the temporary directory is removed by hand first, and the
  // pause lets the report reach standard error, which must match the line below.
  EXPECT_EXIT(
      {
        auto dir = std::make_unique<TempDir>();
        UpdateServer server(dir->path());
        server.set("/dl/Corvane", {.body = readFile(kHost)});
        RecordedInstall install(dir->path());
        InstallerOptions options = install.options();
        std::atomic<bool> thrown = false;
        options.exitProcess = [&] {
          // Set before throwing, so the child can wait until the exit task has actually run.
          thrown = true;
          throw std::runtime_error("no exit today");
        };
        bool ok = bool(UpdateInstaller(server.settings(), options).apply("/dl/Corvane"));
        bool ran = waitUntil([&] { return thrown.load(); }, 30s);
        std::this_thread::sleep_for(500ms);  // for the report after the throw
        dir.reset();
        std::_Exit(ok && ran ? 7 : 1);
      },
      testing::ExitedWithCode(7), "corvane: error in update exit: no exit today\n");
}

TEST(AppUpdateMethods, BoundMethodsAnswerOrReject) {
  TempDir dir;
  UpdateServer server(dir.path());
  server.set("/api/update/check?platform=desktop&app=corvane&current_version=1.0.11",
             {.body = R"({"has_update":true,"latest_version":"1.0.12","download_url":"/dl/x"})"});
  App app(server.settings());
  auto methods = app.boundMethods();
  // Bound methods take their arguments as a JSON array.
  auto version = methods.at("GetAppVersion")(nlohmann::json::array());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "1.0.11");
  auto check = methods.at("CheckForUpdate")(nlohmann::json::array());
  ASSERT_TRUE(check) << check.error().detail;
  // Fields the server left out come back with defaults: version_code 0 and empty release_notes.
  EXPECT_EQ(check->dump(),
            R"({"has_update":true,"latest_version":"1.0.12","version_code":0,"download_url":"/dl/x","release_notes":""})");
  auto apply = methods.at("ApplyUpdate")(nlohmann::json::array({""}));
  ASSERT_FALSE(apply);
  // An empty URL is rejected with the installer's message as the detail.
  EXPECT_EQ(apply.error().detail, "다운로드 URL이 비어 있습니다");

  Settings unreachable = server.settings();
  // Port 1 on the loopback address is expected to accept no connection, so the check must fail
  // with a non-empty detail.
  unreachable.updateBaseUrl = "https://127.0.0.1:1";
  App offline(unreachable);
  auto failed = offline.boundMethods().at("CheckForUpdate")(nlohmann::json::array());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().detail.empty());
}

// ---- The updater as a real process ----

namespace {

// Kills the test's long-running children however the test ends.
struct Children {
  std::vector<std::shared_ptr<platform::Process>> all;
  // A failed start yields nullptr, so the caller can assert on the result.
  std::shared_ptr<platform::Process> add(Result<std::shared_ptr<platform::Process>> started) {
    if (!started) return nullptr;
    all.push_back(*started);
    return *started;
  }
  ~Children() {
    // Kill results are ignored because a child may already have exited.
    for (auto& p : all) (void)p->kill();
  }
};

// The messages of a log file, each line checked for its "[yyyy-MM-dd HH:mm:ss] " stamp.
std::vector<std::string> logMessages(const fs::path& log) {
  static const std::regex stamped(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*)$)");
  std::vector<std::string> messages;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
    // A line without the stamp fails the expectation but is kept whole, so message indices stay
    // aligned with the lines.
    messages.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return messages;
}

bool contains(const fs::path& file, std::string_view text) { return readFile(file).find(text) != std::string::npos; }

}  // namespace

TEST(SelfUpdate, ProgramInstallsADownloadOverItsOwnFileThroughTheShellUpdater) {
  TempDir root;
  UpdateServer server(root.path());
  SigningKey key;
  const fs::path runDir = root / "run", tmp = root / "tmp", elsewhere = root / "elsewhere";
  for (const auto& d : {runDir, tmp, elsewhere}) fs::create_directories(d);
  // Canonical paths match what the updater logs and what the new release reports as its directory.
  const fs::path exe = fs::canonical(runDir) / "Corvane";
  fs::copy_file(kHost, exe);
  fs::copy_file(kHost, elsewhere / "Corvane");
  const std::string release = hostWithVersion({1, 0, 12, 0});
  server.set("/releases/Corvane", {.body = release});
  server.set("/releases/Corvane.sig", {.body = base64(key.sign(release))});
  writeFile(root / "key.pem", key.publicPem());

  Children children;
  // A second copy of this very file is stopped by the updater; a program of the same name in
  // another directory is none of its business.
  auto sameFile = children.add(platform::Process::start(exe.string(), {"sleep"}));
  auto sameName = children.add(platform::Process::start((elsewhere / "Corvane").string(), {"sleep"}));
  ASSERT_TRUE(sameFile && sameName);
  // Started through env to set TMPDIR, so the installer writes into tmp; the arguments name the
  // server, CA file, key file, download path and result file.
  auto host = children.add(platform::Process::start(
      "/usr/bin/env",
      {"TMPDIR=" + tmp.string(), exe.string(), "install", server.settings().updateBaseUrl, server.caFile(),
       (root / "key.pem").string(), "/releases/Corvane", (root / "result").string()},
      {.nullStdio = false}));
  ASSERT_TRUE(host);

  // The host writes apply's result to this file; it must then exit about one second later,
  // accepted between 0.9 s and 5 s.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root / "result"); }, 60s));
  auto answered = Clock::now();
  ASSERT_EQ(readFile(root / "result"), "OK");
  ASSERT_TRUE(host->waitExited(10s));
  EXPECT_GE(Clock::now() - answered, 900ms);
  EXPECT_LT(Clock::now() - answered, 5s);
  int status = host->waitStatus().value_or(-1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const fs::path tempLog = tmp / "corvane_update.log", runLog = runDir / "corvane_update.log";
  ASSERT_TRUE(waitUntil([&] { return contains(tempLog, "=== 업데이트 프로세스 종료 ==="); }, 60s));
  // The updater starts the new executable, which writes its version and its directory to this
  // file.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(runDir / "started.txt"); }, 10s));
  // The new executable runs from the run directory and reads its own version.
  EXPECT_EQ(readFile(runDir / "started.txt"), "1.0.12\n" + fs::canonical(runDir).string() + "\n");
  EXPECT_EQ(readFile(exe), release);
  // The replaced file must still be executable by its owner.
  EXPECT_NE(unsigned(fs::status(exe).permissions() & fs::perms::owner_exec), 0u);
  EXPECT_FALSE(fs::exists(tmp / "Corvane_update.exe"));
  // The Windows files are no business of this platform.
  EXPECT_EQ(fileNames(tmp), (std::vector<std::string>{"corvane_update.log", "corvane_update.sh"}));
  EXPECT_TRUE(sameFile->waitExited(5s));
  EXPECT_FALSE(sameName->hasExited());

  // The updater writes the same lines to both logs.
  EXPECT_EQ(readFile(tempLog), readFile(runLog));
  auto messages = logMessages(tempLog);
  const std::string pid = std::to_string(host->pid());
  // A successful run logs exactly seven messages: start, the paths, the exit detected, the
  // replacement on the first try, the start command, the start confirmed and the end.
  ASSERT_EQ(messages.size(), 7u) << readFile(tempLog);
  EXPECT_EQ(messages[0], "=== Corvane 업데이트 시작 ===");
  EXPECT_EQ(messages[1], "Target PID: " + pid + ", Src: " + (tmp / "Corvane_update.exe").string() + ", Dst: " +
                             exe.string());
  // The attempt number depends on how long the host took to end, so only its form is checked.
  EXPECT_TRUE(std::regex_match(messages[2], std::regex("프로세스 PID " + pid + " 종료 감지됨 \\(시도 [0-9]+\\)")))
      << messages[2];
  EXPECT_EQ(messages[3], "파일 교체 성공 (시도 1 회차)");
  EXPECT_EQ(messages[4], "새 버전 실행 명령 전달");
  EXPECT_EQ(messages[5], "새 버전 프로세스 시작 완료: " + exe.string());
  EXPECT_EQ(messages[6], "=== 업데이트 프로세스 종료 ===");
}

TEST(ShellUpdater, TotalFailureKeepsTheFilesAndShowsTheMessage) {
  TempDir dir;
  const fs::path bin = dir / "bin", message = dir / "message";
  fs::create_directories(bin);
  // Stands in for the desktop's dialog program and records what it was asked to show.
  writeFile(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + message.string() + "'\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  // A file where the run directory should be: the executable can never be replaced.
  writeFile(dir / "blocker", "not a directory");
  writeFile(dir / "Corvane_update.exe", "new release");
  // A process that has already ended supplies a pid that the script finds gone at its first check,
  // attempt 0.
  auto ended = platform::Process::start("/bin/true", {});
  ASSERT_TRUE(ended && (*ended)->waitExited(10s));

  UpdaterValues values{.tempLog = (dir / "corvane_update.log").string(),
                       .runLog = (dir / "blocker" / "corvane_update.log").string(),
                       .pid = (*ended)->pid(),
                       .download = (dir / "Corvane_update.exe").string(),
                       .executable = (dir / "blocker" / "Corvane").string(),
                       .runDir = (dir / "blocker").string()};
  writeFile(dir / "corvane_update.sh", shellUpdaterScript(values));
  const char* path = std::getenv("PATH");
  auto sh = platform::Process::start(
      "/usr/bin/env", {"-u", "WAYLAND_DISPLAY", "DISPLAY=:none", "PATH=" + bin.string() + ":" + (path ? path : ""),
                       "/bin/sh", (dir / "corvane_update.sh").string()});
  ASSERT_TRUE(sh);
  ASSERT_TRUE((*sh)->waitExited(90s));

  // The second log cannot be written; the first still gets every line.
  auto messages = logMessages(dir / "corvane_update.log");
  // 35 messages: two opening lines, the exit detected, 30 failed replacement attempts at indices 3
  // to 32, the fatal error and the end.
  ASSERT_EQ(messages.size(), 35u) << readFile(dir / "corvane_update.log");
  EXPECT_EQ(messages[2], "프로세스 PID " + std::to_string((*ended)->pid()) + " 종료 감지됨 (시도 0)");
  for (int i = 1; i <= 30; ++i) {
    const std::string prefix = "파일 교체 실패 (시도 " + std::to_string(i) + "): ";
    EXPECT_TRUE(messages[2 + i].starts_with(prefix) && messages[2 + i].size() > prefix.size()) << messages[2 + i];
  }
  EXPECT_EQ(messages[33], "치명적 오류: 최대 재시도 후에도 파일 교체 실패");
  EXPECT_EQ(messages[34], "=== 업데이트 프로세스 종료 ===");
  EXPECT_EQ(readFile(message),
            "--error\n--no-markup\n--title=Corvane 업데이트 오류\n"
            "--text=자동 업데이트 파일 교체에 실패했습니다.\n실행 중인 모든 창을 닫은 뒤 다시 시도해 주세요.\n\n로그: " +
                values.tempLog + "\n");
  // The download is kept after a total failure.
  EXPECT_EQ(readFile(dir / "Corvane_update.exe"), "new release");
}

// An executable the user may write, in a folder the user may not: no new file can take its name,
// so the updater overwrites the file in place.
TEST(ShellUpdater, OverwritesInPlaceWhereTheFolderIsNotWritable) {
  TempDir dir;
  const fs::path runDir = dir / "run", tmp = dir / "tmp", started = tmp / "started";
  fs::create_directories(runDir);
  fs::create_directories(tmp);
  writeFile(runDir / "Corvane", "old release");
  const std::string release = "#!/bin/sh\necho started > '" + started.string() + "'\n";
  writeFile(tmp / "Corvane_update.exe", release);
  auto ended = platform::Process::start("/bin/true", {});
  ASSERT_TRUE(ended && (*ended)->waitExited(10s));
  UpdaterValues values{.tempLog = (tmp / "corvane_update.log").string(),
                       .runLog = (runDir / "corvane_update.log").string(),
                       .pid = (*ended)->pid(),
                       .download = (tmp / "Corvane_update.exe").string(),
                       .executable = (runDir / "Corvane").string(),
                       .runDir = runDir.string()};
  writeFile(tmp / "corvane_update.sh", shellUpdaterScript(values));

  // Root writes any folder, so as root the updater runs as nobody, for whom the folder is closed.
  std::vector<std::string> command = {"/bin/sh", (tmp / "corvane_update.sh").string()};
  // The executable and tmp are opened to everyone, and both directories are made passable by
  // everyone, so the other user below can reach them.
  fs::permissions(runDir / "Corvane", fs::perms::all);
  fs::permissions(tmp, fs::perms::all);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(runDir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // As root, setpriv runs the script as another user and group with no supplementary groups;
  // otherwise the run directory becomes read-only for its owner.
  if (::geteuid() == 0) {
    command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    fs::permissions(runDir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto sh = platform::Process::start(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
  ASSERT_TRUE(sh) << sh.error().detail;
  ASSERT_TRUE((*sh)->waitExited(90s));
  // Restores write access so TempDir can remove the directory.
  fs::permissions(runDir, fs::perms::owner_all);

  auto messages = logMessages(tmp / "corvane_update.log");
  ASSERT_EQ(messages.size(), 7u) << readFile(tmp / "corvane_update.log");
  EXPECT_EQ(messages[3], "파일 교체 성공 (시도 1 회차)");
  EXPECT_EQ(readFile(runDir / "Corvane"), release);
  // No log or temporary file was created in the run directory, since it could not be written.
  EXPECT_EQ(fileNames(runDir), (std::vector<std::string>{"Corvane"}));
  EXPECT_FALSE(fs::exists(tmp / "Corvane_update.exe"));
  // The release is a shell script that creates the file when run.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(started); }, 10s)) << "the new release was not started";
}
