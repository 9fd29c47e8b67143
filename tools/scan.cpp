// Runs a proxy scan, or the current exit address check, as the page would see it.
//   scan [--echo-url URL] [--judge-url URL] [--geo-url URL] [--list-url URL]...
//        [--socks4-list-url URL] [--socks5-list-url URL] [--ca-file FILE] [--progress]
//   scan --current-ip 127.0.0.1:PORT [--geo-url URL]
// Options left out keep the build's settings; data files are found from the working directory.
// The judge must be plain http (through TLS a proxy could add nothing for it to see).
// --progress writes one line "STAGE DONE/TOTAL FOUND" to standard error for each change. SIGINT
// or SIGTERM stop the scan: what it found so far is printed like a finished scan's result.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "app/user_texts.hpp"
#include "catalogue/geo.hpp"
#include "catalogue/proxy_scan.hpp"
#include "catalogue/scan_progress.hpp"
#include "common/report_escaped.hpp"
#include "common/url.hpp"
#include "platform/file_io.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: scan [--echo-url URL] [--judge-url URL] [--geo-url URL] [--list-url URL]... [--socks4-list-url URL]"
    " [--socks5-list-url URL] [--ca-file FILE] [--progress]"
    " | scan --current-ip 127.0.0.1:PORT [--geo-url URL]";

struct Options {
  Settings settings = buildSettings();
  std::optional<std::string> currentIp;
  bool progress = false;
};

bool isHttpUrl(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

bool isLoopbackAddr(std::string_view addr) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!addr.starts_with(kHost)) return false;
  return parsePort(addr.substr(kHost.size())).value_or(0) != 0;
}

Result<Options> parse(int argc, char** argv) {
  constexpr std::string_view kOptions[] = {"--echo-url",        "--judge-url",        "--geo-url",
                                           "--list-url",        "--socks4-list-url", "--socks5-list-url",
                                           "--ca-file",         "--current-ip"};
  Options options;
  std::set<std::string_view> seen;
  size_t lists = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    std::string name(option);
    if (option == "--progress") {
      if (!seen.insert(option).second) return fail(CommonErrc::invalidInput, "--progress given twice");
      options.progress = true;
      continue;
    }
    if (std::ranges::find(kOptions, option) == std::end(kOptions))
      return fail(CommonErrc::invalidInput, "unknown option '" + name + "'");
    if (i + 1 >= argc) return fail(CommonErrc::invalidInput, name + " needs a value");
    std::string value = argv[++i];
    bool repeated = !seen.insert(option).second;
    if (repeated && option != "--list-url") return fail(CommonErrc::invalidInput, name + " given twice");
    if (option.ends_with("-url") && !isHttpUrl(value))
      return fail(CommonErrc::invalidInput, "bad URL for " + name + ": '" + value + "'");
    if (option == "--judge-url" && !value.starts_with("http://"))
      return fail(CommonErrc::invalidInput, "--judge-url must be plain http://, not '" + value + "'");
    if (option == "--echo-url") {
      options.settings.ipEchoUrl = value;
    } else if (option == "--judge-url") {
      options.settings.judgeUrl = value;
    } else if (option == "--geo-url") {
      options.settings.geoBaseUrl = value;
    } else if (option == "--list-url") {
      if (lists == options.settings.freeListUrls.size())
        return fail(CommonErrc::invalidInput, "--list-url given more than three times");
      options.settings.freeListUrls[lists++] = value;
    } else if (option == "--socks4-list-url") {
      options.settings.socks4ListUrl = value;
    } else if (option == "--socks5-list-url") {
      options.settings.socks5ListUrl = value;
    } else if (option == "--ca-file") {
      if (!platform::readWholeFile(value))
        return fail(CommonErrc::invalidInput, "cannot read --ca-file '" + value + "'");
      options.settings.extraCaFile = value;
    } else {
      if (!isLoopbackAddr(value))
        return fail(CommonErrc::invalidInput, "--current-ip wants 127.0.0.1:PORT, not '" + value + "'");
      options.currentIp = value;
    }
  }
  if (options.currentIp && seen.size() > (seen.contains("--geo-url") ? 2u : 1u)) {
    return fail(CommonErrc::invalidInput, "--current-ip takes only --geo-url besides");
  }
  return options;
}

#ifdef _WIN32
// Stops `run` on Ctrl+C, Ctrl+Break or the console window's closing, until destroyed. (Windows
// sends console programs no SIGTERM.)
class StopOnSignal {
 public:
  explicit StopOnSignal(ScanRun& run) {
    current_ = &run;
    SetConsoleCtrlHandler(&StopOnSignal::onControl, TRUE);
  }
  ~StopOnSignal() {
    SetConsoleCtrlHandler(&StopOnSignal::onControl, FALSE);
    current_ = nullptr;
  }

  static void blockSignals() {}

 private:
  static BOOL WINAPI onControl(DWORD) {
    if (ScanRun* run = current_.load()) run->stop();
    return TRUE;
  }

  static inline std::atomic<ScanRun*> current_{nullptr};
};
#else
// Stops `run` when SIGINT or SIGTERM arrives, until destroyed. The signals must be blocked in every
// thread (block them before any thread starts), so that only this watcher receives them.
class StopOnSignal {
 public:
  explicit StopOnSignal(ScanRun& run) : thread_([this, &run] { watch(run); }) {}
  ~StopOnSignal() {
    done_ = true;
    thread_.join();
  }

  static void blockSignals() {
    sigset_t set = signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  void watch(ScanRun& run) {
    runReportingEscapes("the scan tool's signal watcher", [&] {
      sigset_t set = signals();
      timespec step{0, 100'000'000};
      while (!done_) {
        if (sigtimedwait(&set, nullptr, &step) > 0) run.stop();
      }
    });
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};
#endif

void printProgress(const ScanProgress& p) {
  std::fprintf(stderr, "%s %zu/%zu %zu\n", std::string(stageName(p.stage)).c_str(), p.done, p.total, p.found);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "scan: " << options.error().detail << "; " << kUsage << "\n";
    return 2;
  }
  Geolocation geo;
  if (options->currentIp) {
    auto found = checkCurrentIP(*options->currentIp, options->settings, geo);
    std::cout << (found ? exitCheckText(*found) : userText(found.error())) << "\n";
    return 0;
  }
  StopOnSignal::blockSignals();
  ScanRun run(options->progress ? ScanRun::Listener(printProgress) : ScanRun::Listener());
  std::vector<ProxyItem> items;
  {
    StopOnSignal watcher(run);
    items = scanProxies(options->settings, {}, run, geo);
  }
  std::cout << nlohmann::ordered_json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
