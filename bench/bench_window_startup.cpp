// Start-up time to the page's first status answer, and idle memory of the whole program.
// Run under a display: xvfb-run -a build/bench/bench_window_startup [runs]
//
// Baseline, measured in the same run: the same shell with a bare page whose only script calls
// one trivial bound method at DOMContentLoaded. That is the floor of a WebKitGTK window with its
// bridge; the difference is what the program's own page and start-up add.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/embedded_page.hpp"
#include "app/main_window.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/window_shell.hpp"
#include "processes.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The bare page's only script calls GetBrowserProxyStatus once the DOM is ready, so the child's
// wrapped call hook reacts to the same method name for both pages.
const char* kBarePage =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>bare</title></head><body><script>"
    "document.addEventListener('DOMContentLoaded', () => window.corvane.App.GetBrowserProxyStatus());"
    "</script></body></html>";

// Child modes. "answer": print one line when the first status answer leaves, then close.
// "idle": stay open until killed.
int runChild(const std::string& page, bool closeOnAnswer, const fs::path& dataDir) {
  App app;
  platform::WindowOptions options;
  if (page == "real") {
    options = mainWindowOptions(app, embeddedIndexHtml());
  } else {
    // The bare page keeps the main window's options but swaps in a single bound method that
    // returns "ok", and drops onStartup, so none of App's start-up work runs.
    options = mainWindowOptions(app, kBarePage);
    options.methods = pageMethods({{"GetBrowserProxyStatus", bindMethod([] { return std::string("ok"); })}});
    options.onStartup = nullptr;
  }
  options.dataDir = dataDir;
  std::atomic<platform::WindowHandle*> window{nullptr};
  std::atomic<bool> answered{false};
  auto call = options.methods.call;
  // Wraps the page's call hook. The real answer is computed first. Then, in answer mode, exchange
  // lets only the first GetBrowserProxyStatus call print "answered" and close the window. The
  // yield loop waits until the start-up hook below has stored the handle.
  options.methods.call = [&, call](std::string_view method, std::string_view args) {
    auto result = call(method, args);
    if (method == "GetBrowserProxyStatus" && closeOnAnswer && !answered.exchange(true)) {
      std::printf("answered\n");
      std::fflush(stdout);
      while (!window.load()) std::this_thread::yield();
      window.load()->close();
    }
    return result;
  };
  auto startup = options.onStartup;
  // Records the window handle for the call hook above, then runs the original start-up hook if
  // there is one; the bare page has none.
  options.onStartup = [&, startup](platform::WindowHandle* handle) {
    window = handle;
    if (startup) startup(handle);
  };
  auto ran = platform::runWindow(std::move(options));
  if (!ran) std::fprintf(stderr, "Error: %s\n", ran.error().detail.c_str());
  std::fflush(stdout);
  // quick_exit skips static destructors and does not flush stdio, which is why stdout is flushed
  // just before it.
  std::quick_exit(0);
}

// Runs this binary as a child through the shell, for example "'/path/bench' --child real answer
// '/tmp/corvane-bench-42/real'". It times from just before popen to the child's first line. If
// popen fails, or the first line is not "answered" (for instance when runWindow fails and only
// stderr is written), it returns -1.
double timeToFirstAnswer(const fs::path& self, const std::string& page, const fs::path& dataDir) {
  std::string command = "'" + self.string() + "' --child " + page + " answer '" + dataDir.string() + "'";
  auto start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[64] = {};
  double ms = -1;
  if (std::fgets(line, sizeof line, pipe) && std::strncmp(line, "answered", 8) == 0) {
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  ::pclose(pipe);
  // Let the previous run's web view helpers leave before the next one starts.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return ms;
}

// Sizes in KiB as /proc reports them; USS is the sum of the private clean and private dirty pages.
struct Memory {
  long rssKiB = 0, pssKiB = 0, ussKiB = 0;
};

// If the process is gone and the file cannot be opened, getline fails at once and every field
// stays 0. Lines whose second field is not a number are skipped.
Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> value)) continue;
    if (key == "Rss:") m.rssKiB = value;
    if (key == "Pss:") m.pssKiB = value;
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.ussKiB += value;
  }
  return m;
}

// Each process's parent pid is read from /proc/<pid>/stat after the last ')', because the command
// name in parentheses may itself contain spaces or ')'. A process that exits mid-scan leaves empty
// text and is skipped.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree = {root};
  // An index loop, because push_back during the scan would invalidate iterators; each newly found
  // child is scanned in turn for its own children.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

struct IdleMemory {
  Memory own;
  Memory total;
  size_t processes = 0;
};

// The tree is sampled once, after `settle`. `own` is the root process and `total` sums every
// descendant too. If the start fails, the result is all zeros with 0 processes.
IdleMemory idleMemory(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds settle) {
  IdleMemory result;
  auto started = platform::Process::start(program, args);
  if (!started) return result;
  auto process = *started;
  std::this_thread::sleep_for(settle);
  auto tree = descendantsOf(process->pid());
  for (pid_t pid : tree) {
    Memory m = memoryOf(pid);
    if (pid == process->pid()) result.own = m;
    result.total.rssKiB += m.rssKiB;
    result.total.pssKiB += m.pssKiB;
    result.total.ussKiB += m.ussKiB;
  }
  result.processes = tree.size();
  (void)process->kill();
  process->waitExited(std::chrono::seconds(10));
  // The web view's helpers leave on their own once their parent's connection is gone.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return result;
}

// Takes a copy, so the caller's per-run order survives. With an even count it picks the upper
// middle: 4 values give index 2, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// For example, 61440 KiB gives 60.0.
double mib(long kib) { return kib / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  // Child form: --child <page> <mode> <dataDir>; any mode other than "answer" means idle.
  if (argc == 5 && std::string(argv[1]) == "--child") {
    return runChild(argv[2], std::string(argv[3]) == "answer", argv[4]);
  }
  // A non-numeric or zero count becomes 1, and no argument gives 5. That keeps both vectors
  // non-empty for min_element below.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path self = platform::executablePath().value();
  fs::path program = testing_support::builtProgram("corvane");
  // One directory per benchmark pid. XDG_DATA_HOME is set before any child starts, so children
  // launched through popen inherit it.
  fs::path dataDir = fs::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
  fs::create_directories(dataDir);
  ::setenv("XDG_DATA_HOME", dataDir.c_str(), 1);

  // One warm-up of each, so both sides run with the libraries in the page cache.
  timeToFirstAnswer(self, "bare", dataDir / "bare");
  timeToFirstAnswer(self, "real", dataDir / "real");
  std::vector<double> bare, real;
  // Even runs do the program then the baseline, odd runs the baseline first, so neither side
  // always gets the cache from the other. Each vector ends with exactly `runs` entries.
  for (int i = 0; i < runs; ++i) {  // alternating which goes first
    if (i % 2) bare.push_back(timeToFirstAnswer(self, "bare", dataDir / "bare"));
    real.push_back(timeToFirstAnswer(self, "real", dataDir / "real"));
    if (i % 2 == 0) bare.push_back(timeToFirstAnswer(self, "bare", dataDir / "bare"));
  }
  std::printf("start to first status answer, median of %d runs\n", runs);
  for (size_t i = 0; i < real.size(); ++i) std::printf("  run %zu: program %.0f ms, baseline %.0f ms\n", i + 1, real[i], bare[i]);
  std::printf("  program (real page, App start-up)   %8.1f ms  (fastest %.1f)\n", median(real), *std::min_element(real.begin(), real.end()));
  std::printf("  baseline (bare page, same shell)    %8.1f ms  (fastest %.1f)\n", median(bare), *std::min_element(bare.begin(), bare.end()));
  std::printf("  ratio                               %8.2f\n", median(real) / median(bare));

  auto settle = std::chrono::seconds(8);
  IdleMemory prog = idleMemory(program.string(), {}, settle);
  // The baseline for memory is this binary in idle child mode with the bare page, measured the
  // same way as the real program.
  IdleMemory base = idleMemory(self.string(), {"--child", "bare", "idle", (dataDir / "bare").string()}, settle);
  std::printf("\nidle memory %lld s after start            RSS MiB   PSS MiB   USS MiB\n",
              static_cast<long long>(settle.count()));
  std::printf("  program, own process                %8.1f  %8.1f  %8.1f\n", mib(prog.own.rssKiB), mib(prog.own.pssKiB),
              mib(prog.own.ussKiB));
  std::printf("  program, all %zu processes           %8.1f  %8.1f  %8.1f\n", prog.processes, mib(prog.total.rssKiB),
              mib(prog.total.pssKiB), mib(prog.total.ussKiB));
  std::printf("  baseline, own process               %8.1f  %8.1f  %8.1f\n", mib(base.own.rssKiB), mib(base.own.pssKiB),
              mib(base.own.ussKiB));
  std::printf("  baseline, all %zu processes          %8.1f  %8.1f  %8.1f\n", base.processes, mib(base.total.rssKiB),
              mib(base.total.pssKiB), mib(base.total.ussKiB));
  // Only the program's own process is held to the budget: 60 × 1024 = 61440 KiB of USS.
  std::printf("  own process budget: 60 MiB private (USS): %s\n", prog.own.ussKiB < 60 * 1024 ? "met" : "NOT met");

  std::error_code ec;
  // The error_code overload reports a failed removal in `ec` instead of throwing.
  fs::remove_all(dataDir, ec);
  return 0;
}
