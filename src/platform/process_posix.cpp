/*
 * Starts a child with posix_spawn and tracks its end without polling. The child gets an empty
 * signal mask and default handling for every signal, optionally a new session, /dev/null as stdio
 * and its own working folder. After the spawn, a pidfd is opened for it and a detached thread
 * blocks in waitpid. That thread stores the status in the State it shares with the Process, under
 * the mutex, and wakes any waiters. kill signals through the pidfd, while hasExited, waitExited
 * and waitStatus read the status under the same lock.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {

// Shared by the Process and its reaper thread, so it lives until both have let go of it.
struct Process::State {
  int pidfd = -1;
  mutable std::mutex mu;
  mutable std::condition_variable exitedCv;
  std::optional<int> status;

  // Runs when the last owner goes, which may be the reaper thread after the Process is gone.
  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Straight system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Blocks until the child exits and reaps it. Until this returns, the PID cannot be reused, and
// afterwards the pidfd still names the dead process, so signals through it fail with ESRCH.
void reap(pid_t pid, std::shared_ptr<Process::State> state) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(state->mu);
  // Holds the raw waitpid status word, not a decoded exit code; -1 when waitpid failed for a
  // reason other than EINTR.
  state->status = r == pid ? status : -1;
  state->exitedCv.notify_all();
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<std::shared_ptr<Process>> Process::start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const SpawnOptions& options) {
  SpawnSetup setup;
  // An empty mask unblocks every signal in the child, and a full default set resets each signal's
  // disposition, so signals ignored here are not inherited as ignored.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&setup.attr_, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &all);
  if (options.nullStdio) {
    ::posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&setup.actions_, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&setup.actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.workingDir.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions_, options.workingDir.c_str());
  }

  // The pointers borrow from program and args, which outlive the posix_spawn call; argv[0] is the
  // program path itself.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno.
  int err = ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (err != 0) return fail("fork/exec " + program + ": " + errnoText(err));

  auto state = std::make_shared<State>();
  // The child is ours and not yet reaped, so this PID still names it.
  state->pidfd = pidfdOpen(pid);
  // The thread takes its own shared_ptr, so the status and pidfd outlive a Process dropped before
  // the child ends.
  std::thread(reap, pid, state).detach();
  return std::shared_ptr<Process>(new Process(pid, std::move(state)));
}

Process::~Process() = default;

Result<void> Process::kill() {
  if (state_->pidfd < 0) return fail("no pidfd for process " + std::to_string(pid_));
  if (pidfdSendSignal(state_->pidfd, SIGKILL) != 0) {
    return fail("kill: " + errnoText(errno));
  }
  return {};
}

bool Process::hasExited() const {
  std::lock_guard lock(state_->mu);
  return state_->status.has_value();
}

bool Process::waitExited(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Returns false when the timeout passes with no status recorded.
  return state_->exitedCv.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
}

std::optional<int> Process::waitStatus() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

long long currentProcessId() { return ::getpid(); }

void exitProcess(int status) { ::_exit(status); }

}  // namespace platform
