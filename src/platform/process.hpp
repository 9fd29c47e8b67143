#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace platform {

struct SpawnOptions {
  // A session of its own, so the child outlives the program and a Ctrl-C aimed at the program
  // does not reach it.
  bool newSession = true;
  // Standard input, output and error on /dev/null.
  bool nullStdio = true;
  // Empty: the program's own working directory.
  std::filesystem::path workingDir;
};

// A started child process. It is reaped in the background as soon as it exits, so no zombie is
// left behind, and kill() goes through a pidfd, so it can never hit another process that later
// received the same PID.
class Process {
 public:
  // Starts `program` (a path) with `args` as argv[1..], inheriting the environment, without waiting.
  static Result<std::shared_ptr<Process>> start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const SpawnOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL; fails (harmlessly) once the process has exited.
  Result<void> kill();
  bool hasExited() const;
  // True when the process exited within the timeout.
  bool waitExited(std::chrono::milliseconds timeout) const;
  // The wait status once exited.
  std::optional<int> waitStatus() const;

  struct State;

 private:
  Process(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}
  pid_t pid_;
  std::shared_ptr<State> state_;
};

// This process's ID.
long long currentProcessId();

// Ends this process at once with `status`: no destructors or exit handlers run, and every other
// thread stops where it is.
[[noreturn]] void exitProcess(int status);

}  // namespace platform
