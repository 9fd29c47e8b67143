// A simulated scan on loopback: 1,000 candidates behind fake proxies that answer fast, slowly,
// refuse, or hang past the probe's limit, with a TLS echo service and a judge. The fakes run in a
// child process so the scanning process's threads and memory are its own.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/geo.hpp"
#include "catalogue/proxy_scan.hpp"
#include "common/json_codec.hpp"
#include "common/url.hpp"
#include "fake_server.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The candidate count for every scan here; makeCandidates and scanStoppedAfter each build exactly
// this many entries, and the printed thread baseline is this plus one.
constexpr int kCandidates = 1000;

// Fast and Slow candidates count as working. Refusing ones point at a port with no listener.
// Hanging ones get a user name starting with "h", which makes replyFor return an empty reply.
enum class Kind { Fast, Slow, Refusing, Hanging };

struct Candidate {
  Kind kind;
  int delayMs;  // before the proxy's CONNECT reply, and its answer for the judge (fast and slow)
  // Carries the kind and delay in the Basic user name, for example "d37n12" or "h0n5", with a
  // trailing "j" when the judge hangs; replyFor reads it back out.
  std::string user;
  bool judgeHangs = false;  // a working proxy that never answers a plain request
};

// One working candidate in this many never answers the judge's request.
constexpr int kJudgeHangsEvery = 30;

// kCandidates in all: `fast`, then `slow`, then `refusing`, the rest hanging; shuffled.
std::vector<Candidate> makeCandidates(int fast = 500, int slow = 250, int refusing = 150) {
  // A fixed seed gives every run the same mix, delays and order.
  std::mt19937 rng(20240611);
  std::vector<Candidate> candidates;
  for (int i = 0; i < kCandidates; ++i) {
    // The kind is chosen by index before shuffling. With the defaults, indexes 0-499 are fast,
    // 500-749 slow, 750-899 refusing and 900-999 hanging.
    Kind kind = i < fast                       ? Kind::Fast
                : i < fast + slow              ? Kind::Slow
                : i < fast + slow + refusing   ? Kind::Refusing
                                               : Kind::Hanging;
    // Refusing and hanging candidates keep a delay of 0.
    int delay = kind == Kind::Fast   ? std::uniform_int_distribution(1, 50)(rng)
                : kind == Kind::Slow ? std::uniform_int_distribution(200, 900)(rng)
                                     : 0;
    candidates.push_back({kind, delay, ""});
  }
  // Shuffling interleaves the kinds, so the probe order and the ideal schedule both see a mix
  // rather than blocks.
  std::shuffle(candidates.begin(), candidates.end(), rng);
  int working = 0;
  for (int i = 0; i < kCandidates; ++i) {
    auto& c = candidates[i];
    // The position taken after the shuffle makes every user name, and so every entry string,
    // unique, which the byEntry maps rely on.
    c.user = (c.kind == Kind::Hanging ? "h" : "d") + std::to_string(c.delayMs) + "n" + std::to_string(i);
    // The post-increment marks the working candidates at positions 0, 30, 60 and so on. With 750
    // working that gives 25 judge hangs, and with 50 working it gives 2.
    c.judgeHangs = (c.kind == Kind::Fast || c.kind == Kind::Slow) && working++ % kJudgeHangsEvery == 0;
    if (c.judgeHangs) c.user += "j";
  }
  return candidates;
}

// The judge's page as a proxy that adds nothing passes it on.
std::string judgePage(std::string_view origin) {
  // Content-Length is computed from the assembled body, so it stays right for any origin passed
  // in.
  std::string body = R"({"args": {}, "headers": {"Accept": "*/*", "Host": "judge"}, "origin": ")" + std::string(origin) +
                     R"("})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// What the fake proxy does: the user name of the Basic credentials says it. A plain request is
// the judge's, which the proxy answers itself after the same delay.
ConnectReply replyFor(const std::string& head) {
  constexpr std::string_view kAuth = "Proxy-Authorization: Basic ";
  size_t at = head.find(kAuth);
  // A request without proxy credentials gets a default ConnectReply.
  if (at == std::string::npos) return {};
  at += kAuth.size();
  // The decoded text has the form "user:password", for example "d37n12:x".
  std::string decoded = base64Decode(head.substr(at, head.find("\r\n", at) - at)).value_or("");
  if (decoded.starts_with("h")) return {.reply = ""};
  // std::stoi reads the digits after the leading letter and stops at "n", so "d37n12:x" gives 37
  // ms.
  auto delay = std::chrono::milliseconds(std::stoi(decoded.substr(1)));
  // A CONNECT request gets only the delay and a default reply; only a plain GET is treated as the
  // judge's request.
  if (!head.starts_with("GET ")) return {.delay = delay};
  // Only the user part before ":" is checked for the trailing "j", because the password follows
  // it.
  if (decoded.substr(0, decoded.find(':')).ends_with('j')) return {.reply = ""};
  // This origin differs from the one the judge server reports when it is asked directly in
  // runFakes.
  return {.reply = judgePage("203.0.113.9"), .delay = delay};
}

// Longest finish time when the jobs, in list order, each take the earliest free of `slots`.
double idealScheduleMs(const std::vector<double>& durations, size_t slots) {
  std::vector<double> freeAt(slots, 0.0);
  // Greedy list scheduling. With durations {5, 3, 4} and 2 slots, the free times go {5, 0}, then
  // {5, 3}, then {5, 7}, so the result is 7. An empty list gives 0.
  for (double d : durations) {
    auto slot = std::min_element(freeAt.begin(), freeAt.end());
    *slot += d;
  }
  return *std::max_element(freeAt.begin(), freeAt.end());
}

// `values` is taken by copy, so sorting it leaves the caller's vector unchanged.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is truncated rather than interpolated: with 20 values and p = 0.9, 0.9 × 19 = 17.1,
  // so index 17 is used.
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

// Sent as raw bytes through the pipe; both processes run the same binary after fork, so the layout
// matches.
struct Ports {
  uint16_t echo, proxy, lists, geo, judge;
};

// The child: runs the fakes, reports their ports, samples the parent's thread count, reports the
// peak when the parent writes 'p', and ends when it writes 'q'.
[[noreturn]] void runFakes(const TestCa& ca, int toParent, int fromParent, pid_t parent) {
  {
    // The fakes live in an inner block so their destructors run before _exit, which skips exit
    // handlers and the stdio buffers copied from the parent. Only the echo service gets the test
    // CA.
    FakeHttpServer echo([](const FakeRequest&) { return FakeResponse{.body = "203.0.113.7"}; }, ca);
    FakeConnectProxy proxy(replyFor);
    // Empty list bodies and an empty geo array leave custom_proxies.json as the only source of
    // candidates the scan reads.
    FakeHttpServer lists([](const FakeRequest&) { return FakeResponse{.body = ""}; });
    FakeHttpServer geo([](const FakeRequest&) { return FakeResponse{.body = "[]"}; });
    // The judge serves only the body of judgePage, cut off after the blank line.
    FakeHttpServer judge([](const FakeRequest&) {
      std::string page = judgePage("198.51.100.7");
      return FakeResponse{.body = page.substr(page.find("\r\n\r\n") + 4)};
    });
    // Written once; the parent blocks on this read before it starts any probe.
    Ports ports{echo.port(), proxy.port(), lists.port(), geo.port(), judge.port()};
    (void)!::write(toParent, &ports, sizeof ports);
    long peak = 0;
    for (;;) {
      pollfd command{fromParent, POLLIN, 0};
      // The 2 ms poll timeout paces the sampling, so the parent's thread count is read roughly
      // every 2 ms while no command arrives.
      if (::poll(&command, 1, 2) > 0) {
        // Starting at 'q' means that if the parent's end closes, poll wakes, read leaves 'q', and
        // the child stops.
        char c = 'q';
        (void)!::read(fromParent, &c, 1);
        if (c == 'q') break;
        (void)!::write(toParent, &peak, sizeof peak);
      }
      // The sample is taken after a command is handled, so a 'p' reply holds the peak sampled up
      // to that moment.
      peak = std::max(peak, procStatusField(parent, "Threads"));
    }
  }
  ::_exit(0);
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct PolledFigures {
  double wallMs = 0;
  size_t polls = 0;
  double insidePollsMs = 0;  // spent inside the progress calls
};

// The same scan again while another thread asks for its progress every 10 ms, as a page that
// polls twenty times faster than it needs to.
PolledFigures scanWhilePolled(const Settings& settings, const DataFileFolders& folders) {
  // The poller reads progress from the board while the scan runs on the ticket's run.
  ScanBoard board;
  Geolocation geo;
  std::atomic<bool> done{false};
  PolledFigures figures;
  // Only the poller writes `figures.insidePollsMs` and `figures.polls` until join; the caller
  // reads them afterwards.
  std::thread poller([&] {
    while (!done) {
      auto asked = Clock::now();
      (void)board.progress();
      figures.insidePollsMs += msSince(asked);
      ++figures.polls;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto start = Clock::now();
  {
    // The ticket lives only as long as the scan, so its destruction falls inside the timed span.
    auto ticket = board.start();
    (void)scanProxies(settings, {.folders = folders}, ticket.run(), geo);
  }
  figures.wallMs = msSince(start);
  // The flag is set after the wall time is taken, so join's wait of up to one 10 ms sleep is not
  // counted.
  done = true;
  poller.join();
  return figures;
}

struct StopFigures {
  double stopToReturnMs = 0;
  double remainingIdealMs = 0;  // what the scan would still have taken without the stop
  size_t found = 0;
  bool sorted = false;
};

// 1,000 candidates, half of them hanging, shuffled; the scan is stopped `after` its start.
StopFigures scanStoppedAfter(std::chrono::milliseconds after, const Settings& settings, const Ports& ports,
                             const fs::path& folder) {
  // Uses a different seed from makeCandidates, so this mix is independent of it.
  std::mt19937 rng(7);
  std::vector<std::string> entries;
  std::vector<double> durations;
  for (int i = 0; i < kCandidates; ++i) {
    // Every odd index hangs, which gives exactly 500 hanging candidates.
    bool hangs = i % 2 == 1;
    int delay = hangs ? 0 : std::uniform_int_distribution(1, 50)(rng);
    entries.push_back((hangs ? "h" : "d") + std::to_string(delay) + "n" + std::to_string(i) +
                      ":x@127.0.0.1:" + std::to_string(ports.proxy));
    // A hanging candidate is counted as 4000 ms in the ideal schedule.
    durations.push_back(hangs ? 4000.0 : delay);
  }
  // Shuffling an index permutation keeps each entry paired with its duration.
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::string> shuffled;
  std::vector<double> shuffledDurations;
  for (size_t i : order) {
    shuffled.push_back(entries[i]);
    shuffledDurations.push_back(durations[i]);
  }
  fs::create_directories(folder);
  writeFile(folder / "custom_proxies.json", encodeJsonTexts(shuffled, true));
  ScopedCwd cwd(folder);

  ScanRun run;
  Geolocation geo;
  // Written by the stopper thread and read only after join, which makes the write visible.
  Clock::time_point stopped;
  std::thread stopper([&] {
    std::this_thread::sleep_for(after);
    stopped = Clock::now();
    run.stop();
  });
  auto items = scanProxies(settings, {.folders = {std::nullopt, folder / "none"}}, run, geo);
  auto returned = Clock::now();
  stopper.join();
  StopFigures figures;
  // Measured from the stopper's timestamp to the moment scanProxies returned.
  figures.stopToReturnMs = std::chrono::duration<double, std::milli>(returned - stopped).count();
  // The full ideal finish minus the 1500 ms already spent; an ideal of 9000 ms would leave 7500
  // ms.
  figures.remainingIdealMs = idealScheduleMs(shuffledDurations, kProbeLimit) - static_cast<double>(after.count());
  figures.found = items.size();
  figures.sorted = std::is_sorted(items.begin(), items.end(), [](auto& a, auto& b) { return a.MS < b.MS; });
  return figures;
}

struct JudgedFigures {
  double plainMs = 0;   // the scan without a judge
  double judgedMs = 0;  // the same scan, working candidates also judged
  size_t working = 0, listed = 0, elite = 0, unknown = 0, judgeHangs = 0, gradedWrongly = 0;
};

// The same candidates scanned without and with the judge; every working one must be listed, graded
// elite, or unknown where its judge hangs.
JudgedFigures scanJudged(const std::vector<Candidate>& candidates, const Settings& plain, const Settings& judged,
                         const Ports& ports, uint16_t refusedPort, const fs::path& folder) {
  std::vector<std::string> entries;
  std::map<std::string, const Candidate*> byEntry;
  JudgedFigures figures;
  for (const auto& c : candidates) {
    // Refusing candidates point at the port with no listener; all the others go through the fake
    // proxy.
    uint16_t port = c.kind == Kind::Refusing ? refusedPort : ports.proxy;
    entries.push_back(c.user + ":x@127.0.0.1:" + std::to_string(port));
    byEntry[entries.back()] = &c;
    // The bools add as 0 or 1.
    figures.working += c.kind == Kind::Fast || c.kind == Kind::Slow;
    figures.judgeHangs += c.judgeHangs;
  }
  fs::create_directories(folder);
  writeFile(folder / "custom_proxies.json", encodeJsonTexts(entries, true));
  ScopedCwd cwd(folder);
  DataFileFolders folders{std::nullopt, folder / "none"};
  // Each call makes a fresh ScanRun and Geolocation, so the two scans share no run state.
  auto timed = [&](const Settings& settings, double& wallMs) {
    ScanRun run;
    Geolocation geo;
    auto start = Clock::now();
    auto items = scanProxies(settings, {.folders = folders}, run, geo);
    wallMs = msSince(start);
    return items;
  };
  (void)timed(plain, figures.plainMs);
  auto items = timed(judged, figures.judgedMs);
  figures.listed = items.size();
  for (const auto& item : items) {
    figures.elite += item.Anonymity == AnonymityGrade::elite;
    figures.unknown += item.Anonymity == AnonymityGrade::unknown;
    // The lookup expects IPPort to equal the whole entry string as written, credentials included.
    // An item that matches nothing counts as graded wrongly.
    auto found = byEntry.find(item.IPPort);
    bool expectUnknown = found != byEntry.end() && found->second->judgeHangs;
    if (found == byEntry.end() || item.Anonymity != (expectUnknown ? AnonymityGrade::unknown : AnonymityGrade::elite)) {
      ++figures.gradedWrongly;
    }
  }
  return figures;
}

void printJudged(const char* name, const JudgedFigures& f) {
  std::printf("%-44s %10.0f ms %11.0f ms %+7.0f ms  (baseline: the same scan unjudged; goal <= +4000 ms)\n", name,
              f.judgedMs, f.plainMs, f.judgedMs - f.plainMs);
  std::printf("%-44s %zu working: %zu listed, %zu elite, %zu unknown (%zu judges hang), %zu graded wrongly\n", "",
              f.working, f.listed, f.elite, f.unknown, f.judgeHangs, f.gradedWrongly);
}

// Requires the listed count to equal the working count, with no item graded wrongly.
bool judgedHeld(const JudgedFigures& f) { return f.listed == f.working && f.gradedWrongly == 0; }

}  // namespace

int main() {
  // The scan keeps many sockets open at once, so the soft descriptor limit is raised to the hard
  // limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  TempDir work;
  TestCa ca = makeTestCa(work.path());
  auto candidates = makeCandidates();
  // Nothing listens on this port, so candidates pointed at it are refused.
  uint16_t refusedPort = unusedLoopbackPort();

  // `up` carries data from the child to the parent; `down` carries commands from the parent to the
  // child.
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  // Taken before fork, so the child knows whose thread count to sample.
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  // runFakes never returns.
  if (child == 0) runFakes(ca, up[1], down[0], parent);
  Ports ports{};
  // Blocks until the child has every fake listening.
  if (::read(up[0], &ports, sizeof ports) != sizeof ports) return 1;

  std::vector<std::string> entries;
  std::map<std::string, const Candidate*> byEntry;
  std::vector<double> durations;
  for (const auto& c : candidates) {
    uint16_t port = c.kind == Kind::Refusing ? refusedPort : ports.proxy;
    entries.push_back(c.user + ":x@127.0.0.1:" + std::to_string(port));
    byEntry[entries.back()] = &c;
    // Durations follow the shuffled candidate order, which is the order the ideal schedule assigns
    // slots.
    durations.push_back(c.kind == Kind::Hanging ? 4000.0 : c.delayMs);
  }
  fs::create_directory(work / "cwd");
  writeFile(work / "cwd" / "custom_proxies.json", encodeJsonTexts(entries, true));
  ScopedCwd cwd(work / "cwd");
  DataFileFolders folders{std::nullopt, work / "none"};
  Settings settings;
  settings.ipEchoUrl = "https://127.0.0.1:" + std::to_string(ports.echo);
  settings.extraCaFile = ca.caCertFile.string();
  settings.geoBaseUrl = "http://127.0.0.1:" + std::to_string(ports.geo);
  std::string list = "http://127.0.0.1:" + std::to_string(ports.lists) + "/http.txt";
  settings.freeListUrls = {list, list, list};
  // Both SOCKS list URLs are set to empty.
  settings.socks4ListUrl = settings.socks5ListUrl = "";
  // The rows before the judged scan measure the probes alone, as before there was a judge.
  Settings judged = settings;
  judged.judgeUrl = "http://127.0.0.1:" + std::to_string(ports.judge) + "/get";
  // The unjudged baseline scans run with no judge URL.
  settings.judgeUrl = "";

  // Baseline: one probe at a time through a proxy that adds nothing (connect, CONNECT, TLS, GET).
  std::vector<double> lone;
  // 21 zero-delay probes; the first is dropped as a warm-up, leaving 20 samples.
  for (int i = 0; i < 21; ++i) {
    auto item =
        testProxyItem("커스텀", "d0n" + std::to_string(i) + ":x@127.0.0.1:" + std::to_string(ports.proxy), settings);
    if (item && i > 0) lone.push_back(static_cast<double>(item->MS));
  }
  long rssBefore = procStatusField(::getpid(), "VmRSS");
  long threadsBefore = procStatusField(::getpid(), "Threads");

  auto start = Clock::now();
  ScanRun run;
  Geolocation geo;
  auto items = scanProxies(settings, {.folders = folders}, run, geo);
  double wallMs = msSince(start);

  // VmHWM is the peak since the process started, so it also covers the setup and the baseline
  // probes.
  long peakRss = procStatusField(::getpid(), "VmHWM");
  auto cpuMs = [](int who) {
    rusage u{};
    ::getrusage(who, &u);
    // Adds user and system time, combining seconds and microseconds into milliseconds.
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  // Read right after the first scan, so it covers setup, the baseline probes and that scan only.
  double scanCpuMs = cpuMs(RUSAGE_SELF);
  (void)!::write(down[1], "p", 1);
  // Stays at -1 if the read fails.
  long peakThreads = -1;
  (void)!::read(up[0], &peakThreads, sizeof peakThreads);

  JudgedFigures judgedMix = scanJudged(candidates, settings, judged, ports, refusedPort, work / "judged-mix");
  // As a public list gives them: few work, most refuse.
  JudgedFigures judgedList =
      scanJudged(makeCandidates(30, 20, 850), settings, judged, ports, refusedPort, work / "judged-list");

  PolledFigures polled = scanWhilePolled(settings, folders);
  StopFigures stop = scanStoppedAfter(1500ms, settings, ports, work / "half-hanging");

  (void)!::write(down[1], "q", 1);
  ::waitpid(child, nullptr, 0);
  // RUSAGE_CHILDREN counts only children that have been waited for, which is why this comes after
  // waitpid.
  double fakesCpuMs = cpuMs(RUSAGE_CHILDREN);

  std::vector<double> errors;
  size_t wrong = 0;
  for (const auto& item : items) {
    auto found = byEntry.find(item.IPPort);
    // Every listed item must be a working candidate; anything else counts as wrong.
    if (found == byEntry.end() || found->second->kind == Kind::Refusing || found->second->kind == Kind::Hanging) {
      ++wrong;
      continue;
    }
    // The absolute latency error, for example 39 ms reported against 37 ms injected gives 2.
    errors.push_back(std::abs(static_cast<double>(item.MS) - found->second->delayMs));
  }
  size_t working = std::count_if(candidates.begin(), candidates.end(),
                                 [](const Candidate& c) { return c.kind == Kind::Fast || c.kind == Kind::Slow; });
  // Uses kProbeLimit slots with the durations in candidate order.
  double ideal = idealScheduleMs(durations, kProbeLimit);
  bool sorted = std::is_sorted(items.begin(), items.end(), [](auto& a, auto& b) { return a.MS < b.MS; });

  std::printf("Simulated scan: %d candidates (500 fast 1-50 ms, 250 slow 200-900 ms, 150 refusing, 100 hanging)\n",
              kCandidates);
  std::printf("%-44s %12s %14s %8s\n", "figure", "measured", "baseline", "ratio");
  std::printf("%-44s %10.0f ms %11.0f ms %8.3f  (ideal 60-slot schedule; goal <= 1.10)\n", "wall time", wallMs, ideal,
              wallMs / ideal);
  std::printf("%-44s %12ld %14d %8s  (one task per candidate)\n", "peak threads of the scanning process", peakThreads,
              kCandidates + 1, "");
  std::printf("%-44s %9ld kB %11ld kB %8.2f  (resident before the scan)\n", "peak resident memory", peakRss, rssBefore,
              static_cast<double>(peakRss) / static_cast<double>(rssBefore));
  std::printf("%-44s %9.1f ms %11.1f ms %8s  (goal: median < 5 ms; baseline: a lone probe, no delay)\n",
              "median |reported - injected| latency", percentile(errors, 0.5), percentile(lone, 0.5), "");
  std::printf("%-44s %9.1f ms %11.1f ms\n", "p90 |reported - injected| latency", percentile(errors, 0.9),
              percentile(lone, 0.9));
  printJudged("wall time judged, the mix above", judgedMix);
  printJudged("wall time judged, 50 working, 850 refusing", judgedList);
  std::printf("%-44s %10.0f ms %11.0f ms %8.3f  (baseline: the same scan unwatched, above)\n",
              "wall time, progress asked every 10 ms", polled.wallMs, wallMs, polled.wallMs / wallMs);
  std::printf("%-44s %10.2f ms %11.0f ms %8.5f  (%zu calls)\n", "time inside the progress calls", polled.insidePollsMs,
              polled.wallMs, polled.insidePollsMs / polled.wallMs, polled.polls);
  std::printf(
      "%-44s %10.0f ms %11.0f ms %8s  (1,000 candidates, half hanging, stopped 1.5 s in; goal < 1,000 ms;\n"
      "%-44s %12s %14s %8s   baseline: what the ideal schedule would still take)\n",
      "stop to return", stop.stopToReturnMs, stop.remainingIdealMs, "", "", "", "", "");
  std::printf("stopped scan: %zu working returned, sorted by ms: %s\n", stop.found, stop.sorted ? "yes" : "no");
  std::printf("CPU time: scanning process %.0f ms (first scan), fake services %.0f ms (all three scans)\n", scanCpuMs,
              fakesCpuMs);
  std::printf("working found %zu of %zu, wrongly reported %zu, sorted by ms: %s, threads before scan: %ld\n",
              errors.size(), working, wrong, sorted ? "yes" : "no", threadsBefore);
  // The stop check requires a return within 1000 ms, at least one item found, and the items sorted
  // by ms.
  bool stopHeld = stop.stopToReturnMs < 1000 && stop.found > 0 && stop.sorted;
  // Exit status 0 only if every check holds: all working candidates found, none wrongly reported,
  // sorted output, at least one progress poll, the stop check, and both judged scans.
  return errors.size() == working && wrong == 0 && sorted && polled.polls > 0 && stopHeld && judgedHeld(judgedMix) &&
                 judgedHeld(judgedList)
             ? 0
             : 1;
}
