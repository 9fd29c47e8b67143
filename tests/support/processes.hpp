#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// Polls `done` until it holds or `limit` passes; the last answer.
template <class Pred>
bool waitUntil(Pred done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

#ifdef _WIN32
// A process is gone once it has ended (or no process has the ID).
bool processGone(pid_t pid);
#else
// A process is gone once it has been reaped, or while it is a zombie waiting for another parent.
inline bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}
#endif

// A number from /proc/<pid>/status by its name ("Threads", "VmRSS" in KiB), or -1 when absent.
long procStatusField(pid_t pid, std::string_view name);

// A program of this build by its path under the build directory ("tools/scan", "corvane"). Test
// suites and benchmarks run from directories one level below it.
std::filesystem::path builtProgram(std::string_view relative);

// Where a child process's standard streams go.
struct ChildStreams {
  bool input = false;  // standard input on a pipe (writeLine, closeInput), otherwise /dev/null
  bool output = true;  // standard output on a pipe (readLine), otherwise /dev/null
  bool errors = true;  // standard error shared with this process, otherwise /dev/null
};

// A program running as a child process. Unless it has been stopped, the destructor closes its
// input, kills it with SIGKILL and reaps it.
class ChildProcess {
 public:
  // args[0] is the program's path. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& args, ChildStreams streams = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its output without the line feed; none once the output has ended.
  std::optional<std::string> readLine();
  // Whether the line and a line feed were all written to its input.
  bool writeLine(std::string_view line);
  void closeInput();
  // Sends `signal` and reaps the child: its exit status, 128 + the signal that ended it, or -1 when
  // it has not ended within `limit`. On Windows, which has no signals for this, SIGINT and SIGTERM
  // close the child's input (the tools stop at its end) and anything else terminates it.
  int stopWith(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // the child's HANDLE
#endif
  int input_ = -1;
  FILE* output_ = nullptr;
  std::optional<int> status_;  // once reaped
};

}  // namespace testing_support
