/*
 * Runs the built scan tool as a child process against fake HTTP, CONNECT-proxy and list servers on
 * loopback, then checks its exit status, its standard output and the standard error it writes.
 * runScan builds one shell command that changes into a temporary folder, points XDG_CONFIG_HOME at
 * a config folder inside it, sends stderr to a file and reads stdout through popen. The tests
 * cover rejected option sets, a full scan printed as one JSON array with progress lines, the
 * current-IP text form, and stopping a scan with SIGINT or SIGTERM while it still prints what it
 * found.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include "common/json_codec.hpp"
#include "fake_server.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Outcome of one run: status is the tool's exit code, or -1 when popen failed or the tool did not
// exit normally; out is everything written to stdout; err is the text read back from the stderr
// file.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the built tool in `cwd` with its own empty data folder.
ToolRun runScan(const std::vector<std::string>& args, const fs::path& cwd) {
  fs::path tool = builtProgram("tools/scan");
  // The stderr file sits inside cwd, so each test's temporary folder holds its own copy.
  fs::path errFile = cwd / "stderr.txt";
  // Each path and argument is wrapped in single quotes, so spaces and most shell characters reach
  // the tool as one word.
  std::string command =
      "cd '" + cwd.string() + "' && XDG_CONFIG_HOME='" + (cwd / "config").string() + "' '" + tool.string() + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " 2>'" + errFile.string() + "'";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  // Reads until end of file, which arrives only once the tool closes stdout, so this loop also
  // waits for the run to finish.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  // pclose returns a wait status rather than an exit code; the macros below turn it into one, and
  // a signal death becomes -1.
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after pclose, when the tool has exited and the file is complete.
  run.err = readFile(errFile);
  return run;
}

}  // namespace

// Every option set here must fail the same way: status 2, nothing on stdout, and exactly one
// stderr line that starts with "scan: " and contains the usage text.
TEST(ScanTool, BadOptionsGetAOneLineUsageErrorAndStatusTwo) {
  TempDir dir;
  std::string url = "http://127.0.0.1:1/";
  const std::vector<std::string> invocations[] = {
      {"--bogus", "x"},
      {"stray"},
      {"--echo-url"},
      {"--echo-url", "ftp://127.0.0.1/"},
      {"--judge-url", "https://127.0.0.1/get"},
      {"--current-ip", "127.0.0.1:8080", "--judge-url", url},
      {"--geo-url", url, "--geo-url", url},
      {"--list-url", url, "--list-url", url, "--list-url", url, "--list-url", url},
      {"--socks4-list-url", "socks4://127.0.0.1:1"},
      {"--socks5-list-url", url, "--socks5-list-url", url},
      {"--ca-file", (dir / "missing.pem").string()},
      {"--current-ip", "10.0.0.1:8080"},
      {"--current-ip", "127.0.0.1:70000"},
      {"--current-ip", "127.0.0.1:8080", "--echo-url", url},
      {"--current-ip", "127.0.0.1:8080", "--progress"},
      {"--progress", "--progress"},
  };
  for (const auto& args : invocations) {
    ToolRun run = runScan(args, dir.path());
    // Labels a failure with the first one or two arguments, enough to tell the cases apart.
    std::string shown = args.front() + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_TRUE(run.out.empty()) << shown;
    EXPECT_TRUE(run.err.starts_with("scan: ")) << shown << ": " << run.err;
    EXPECT_NE(run.err.find("usage: scan "), std::string::npos) << shown;
    // Exactly one newline in stderr means the error and its usage are a single line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown;
  }
}

TEST(ScanTool, PrintsTheScanAsOneJsonArray) {
  TempDir dir;
  // The CA certificate is handed to the tool with --ca-file so that it accepts the echo server's
  // TLS certificate.
  TestCa ca = makeTestCa(dir.path());
  FakeHttpServer echo([](const FakeRequest&) { return FakeResponse{.body = "203.0.113.7"}; }, ca);
  FakeHttpServer geo([](const FakeRequest&) {
    return FakeResponse{.body = R"([{"query":"203.0.113.7","country":"KR","city":"Seoul","isp":"Fake"}])"};
  });
  FakeConnectProxy proxy;
  // The list answers with the address of the one fake proxy, so the scan has exactly one proxy to
  // probe.
  FakeHttpServer list([&](const FakeRequest&) { return FakeResponse{.body = proxy.addr() + "\n"}; });
  // A loopback port with nothing listening; it stands in for the judge, two of the three lists and
  // both SOCKS lists, which all fail.
  std::string dead = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
  ToolRun run = runScan({"--echo-url", echo.url(), "--judge-url", dead, "--geo-url", geo.url(), "--list-url", dead,
                         "--list-url", list.url(), "--list-url", dead, "--socks4-list-url", dead, "--socks5-list-url", dead,
                         "--ca-file", ca.caCertFile.string(), "--progress"},
                        dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // One line per change: the stages, then each probe.
  EXPECT_EQ(run.err, "lists 0/0 0\nprobing 0/0 0\nprobing 0/1 0\nprobing 1/1 1\ngeolocating 1/1 1\n");
  // The value of "ms" is not compared: the output is checked up to that key and from the isp field
  // to the end.
  auto ms = run.out.find(R"("ms":)");
  ASSERT_NE(ms, std::string::npos) << run.out;
  std::string expectedStart =
      R"([{"source":"무료","ip_port":")" + proxy.addr() + R"(","ip":"203.0.113.7","country":"KR","city":"Seoul",)";
  EXPECT_EQ(run.out.substr(0, ms), expectedStart);
  // With the judge URL unreachable, the expected anonymity is "unknown".
  EXPECT_TRUE(run.out.ends_with(R"(,"isp":"Fake","anonymity":"unknown"}])"
                                "\n"))
      << run.out;
}

// --current-ip with the fake's address: the tool's geolocation request must arrive at the fake.
TEST(ScanTool, PrintsTheCurrentIpText) {
  TempDir dir;
  FakeHttpServer standIn([](const FakeRequest&) {
    return FakeResponse{.body = R"({"status":"success","country":"KR","city":"Seoul","isp":"Fake","query":"1.2.3.4"})"};
  });
  ToolRun run = runScan({"--current-ip", standIn.addr(), "--geo-url", "http://127.0.0.1:9"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1.2.3.4 (KR, Seoul - Fake)\n");
  // The target is the absolute geolocation URL, the form used toward a proxy, so port 9 itself is
  // never connected.
  EXPECT_EQ(standIn.requests().at(0).target,
            "http://127.0.0.1:9/json/?fields=status,country,countryCode,city,isp,timezone,query");
}

TEST(ScanTool, ASignalStopsTheScanWhichPrintsWhatItFound) {
  // The same scenario runs once per signal, each with fresh fakes and a fresh folder.
  for (int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    TestCa ca = makeTestCa(dir.path());
    FakeHttpServer echo([](const FakeRequest&) { return FakeResponse{.body = "203.0.113.7"}; }, ca);
    FakeHttpServer geo([](const FakeRequest&) { return FakeResponse{.body = "[]"}; });
    FakeConnectProxy working;
    FakeConnectProxy hanging("");
    std::vector<std::string> entries;
    // 3 entries through the working proxy and 70 through the hanging one, 73 in all, written to
    // custom_proxies.json in the tool's folder.
    for (int i = 0; i < 3; ++i) entries.push_back("w" + std::to_string(i) + ":x@" + working.addr());
    for (int i = 0; i < 70; ++i) entries.push_back("h" + std::to_string(i) + ":x@" + hanging.addr());
    writeFile(dir / "custom_proxies.json", encodeJsonTexts(entries, true));
    std::string dead = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
    fs::path err = dir / "progress.txt";
    // exec replaces the shell with the tool, so the signal sent to the child reaches the tool and
    // not the shell.
    std::string command = "cd '" + dir.path().string() + "' && XDG_CONFIG_HOME='" + (dir / "config").string() +
                          "' exec '" + builtProgram("tools/scan").string() + "' --echo-url " + echo.url() +
                          " --judge-url " + dead + " --geo-url " + geo.url() + " --list-url " + dead + " --list-url " + dead + " --list-url " +
                          dead + " --socks4-list-url " + dead + " --socks5-list-url " + dead + " --ca-file '" + ca.caCertFile.string() + "' --progress 2>'" + err.string() + "'";
    ChildProcess scan({"/bin/sh", "-c", command});
    // Waits for the progress line "probing 3/73 3" so that the signal arrives while the scan is
    // still under way.
    ASSERT_TRUE(waitUntil([&] { return readFile(err).find("probing 3/73 3\n") != std::string::npos; }, 20s))
        << readFile(err);
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(scan.stopWith(signal), 0) << signal;
    // The tool must stop within 3 seconds even though most of its probes are still hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
    auto printed = scan.readLine();
    ASSERT_TRUE(printed) << signal;
    auto items = nlohmann::json::parse(*printed);
    ASSERT_EQ(items.size(), 3u) << *printed;
    // Only the three working entries may appear in the printed array.
    for (const auto& item : items) EXPECT_TRUE(item["ip_port"].get<std::string>().ends_with(working.addr()));
    // The last progress line still reports all 73 entries, with 3 found.
    EXPECT_TRUE(readFile(err).ends_with("geolocating 73/73 3\n")) << readFile(err);
  }
}
