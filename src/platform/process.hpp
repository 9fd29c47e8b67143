#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace platform {

struct SpawnOptions {
  // A session (and process group) of its own, so the child outlives the program, a Ctrl-C aimed
  // at the program does not reach it, and killGroup() can reach its helpers.
  bool newSession = true;
  // Standard input, output and error on /dev/null.
  bool nullStdio = true;
  // Empty: the program's own working directory.
  std::filesystem::path workingDir;
  // Set in the child's environment, in place of inherited variables of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
};

// A started child process. Only descriptors 0-2 reach the child; everything else the program has
// open (listening sockets, tunnels) stays with the program even when it was not close-on-exec.
//
// The child is reaped in the background as soon as it exits, so no zombie is left behind. Its PID
// is released only under a lock that the kill methods hold while signalling, and the single
// kill goes through a pidfd besides, so a kill can never reach another process that later
// received the same PID.
class Process {
 public:
  // Starts `program` (a path) with `args` as argv[1..], inheriting the environment (with
  // options.environment over it), without waiting.
  static Result<std::shared_ptr<Process>> start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const SpawnOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL to the process; fails (harmlessly) once it has exited.
  Result<void> kill();
  // SIGKILL to the process group a newSession child leads: the process and every helper it
  // started that stayed in its group. Fails once the process itself has exited (its helpers are
  // then left alone), or when it was not started in a session of its own.
  Result<void> killGroup();
  bool hasExited() const;
  // True when the process exited within the timeout.
  bool waitExited(std::chrono::milliseconds timeout) const;
  // The wait status once exited (-1 when it could not be collected).
  std::optional<int> waitStatus() const;

  struct State;

 private:
  Process(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}
  pid_t pid_;
  std::shared_ptr<State> state_;
};

// Kills every process of the current user that was started with one of `arguments` as a whole
// argument, and every descendant of such a process that runs the same executable file through a
// line of processes that all run it (a browser's own helpers, not a program it opened), then waits
// up to `limit` until all of them have ended. Each found process is stopped before its children
// are looked for, so none can start another unseen. Processes are signalled through a pidfd after
// checking that the PID still names the process found, so a reused PID is never hit. How many
// processes were killed.
size_t killProcessesWithArgument(const std::vector<std::string>& arguments, std::chrono::milliseconds limit);

// Runs `program` with `args` in a session of its own, standard input and error on /dev/null, and
// returns what it wrote to standard output, at most `maxBytes` of it. Fails when it cannot be
// started, exits with another status than 0, or has not ended within `limit` (it is then killed
// with its process group).
Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, size_t maxBytes);

// This process's ID.
long long currentProcessId();

// Ends this process at once with `status`: no destructors or exit handlers run, and every other
// thread stops where it is.
[[noreturn]] void exitProcess(int status);

}  // namespace platform
