#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/report_escaped.hpp"
#include "platform/posix/errno_error.hpp"

extern char** environ;

namespace platform {

struct Process::State {
  int pidfd = -1;
  bool ownGroup = false;
  mutable std::mutex mu;
  mutable std::condition_variable exitedCv;
  // Set, under mu, in the same step that releases the PID.
  std::optional<int> status;

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

// Straight system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Waits for the child to exit without reaping it, then reaps it under the state lock. While the
// child is unreaped its PID (and process group ID) cannot be reused, so anything that signals
// under the lock before `status` is set reaches the child or its group and nothing else.
void reap(pid_t pid, std::shared_ptr<Process::State> state) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);

  std::lock_guard lock(state->mu);
  int status = -1;
  if (r == 0) {
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) status = -1;
  }
  state->status = status;
  state->exitedCv.notify_all();
}

std::unexpected<Error> alreadyExited(pid_t pid) {
  return fail(std::make_error_code(std::errc::no_such_process), "process " + std::to_string(pid) + " has already exited");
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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The program's environment with `overrides` in place of variables of the same names.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

Result<std::shared_ptr<Process>> Process::start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const SpawnOptions& options) {
  SpawnSetup setup;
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
  // Sockets opened without close-on-exec (Asio's are) must not outlive the program in the child:
  // a browser holding the listening socket or a tunnel would keep them open after we close them.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  if (!options.workingDir.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions_, options.workingDir.c_str());
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envEntries;
  std::vector<char*> envp;
  char** childEnv = environ;
  if (!options.environment.empty()) {
    envEntries = childEnvironment(options.environment);
    for (auto& entry : envEntries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    childEnv = envp.data();
  }

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), childEnv);
  if (err != 0) return failErrno(err, "start", program);

  auto state = std::make_shared<State>();
  state->ownGroup = options.newSession;
  // The child is ours and not yet reaped, so this PID still names it.
  state->pidfd = pidfdOpen(pid);
  try {
    std::thread([pid, state] { runReportingEscapes("process reaper", [&] { reap(pid, state); }); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie once it exits, which keeps kills safe.
  }
  return std::shared_ptr<Process>(new Process(pid, std::move(state)));
}

Process::~Process() = default;

Result<void> Process::kill() {
  std::lock_guard lock(state_->mu);
  if (state_->status) return alreadyExited(pid_);
  int r = state_->pidfd >= 0 ? pidfdSendSignal(state_->pidfd, SIGKILL) : ::kill(pid_, SIGKILL);
  if (r != 0) return failErrno(errno, "kill");
  return {};
}

Result<void> Process::killGroup() {
  std::lock_guard lock(state_->mu);
  if (!state_->ownGroup) return fail(std::make_error_code(std::errc::operation_not_permitted), "process " + std::to_string(pid_) + " leads no process group");
  if (state_->status) return alreadyExited(pid_);
  if (::kill(-pid_, SIGKILL) != 0) return failErrno(errno, "kill");
  return {};
}

bool Process::hasExited() const {
  std::lock_guard lock(state_->mu);
  return state_->status.has_value();
}

bool Process::waitExited(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->exitedCv.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
}

std::optional<int> Process::waitStatus() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

namespace {

// What /proc tells about one process.
struct ProcEntry {
  pid_t pid = 0;
  pid_t pgid = 0;
  unsigned long long startTime = 0;  // since boot, in clock ticks: with the PID, names the process
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and brackets.
std::optional<ProcEntry> readProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads itrealvalue starttime
  std::string state;
  long long ppid, pgrp, skip;
  ProcEntry entry{pid};
  if (!(fields >> state >> ppid >> pgrp)) return std::nullopt;
  for (int i = 0; i < 15; ++i) fields >> skip;
  if (!(fields >> entry.startTime)) return std::nullopt;
  entry.pgid = static_cast<pid_t>(pgrp);
  return entry;
}

bool startedWithOneOf(pid_t pid, const std::vector<std::string>& arguments) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) {
    if (std::find(arguments.begin(), arguments.end(), arg) != arguments.end()) return true;
  }
  return false;
}

// The processes of the current user, this one excluded.
std::vector<ProcEntry> ownProcesses() {
  std::vector<ProcEntry> found;
  uid_t me = ::geteuid();
  pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    struct stat st {};
    if (pid == self || ::stat(dir.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    if (auto entry = readProcStat(pid)) found.push_back(*entry);
  }
  return found;
}

}  // namespace

size_t killProcessesWithArgument(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  std::vector<ProcEntry> processes = ownProcesses();
  std::set<pid_t> matched, leaders;
  for (const auto& p : processes) {
    if (!startedWithOneOf(p.pid, arguments)) continue;
    matched.insert(p.pid);
    if (p.pgid == p.pid) leaders.insert(p.pid);
  }
  std::vector<int> pidfds;
  for (const auto& p : processes) {
    if (!matched.contains(p.pid) && !leaders.contains(p.pgid)) continue;
    int fd = pidfdOpen(p.pid);
    if (fd < 0) continue;  // gone already
    // The pidfd pins whichever process has the PID now; it must still be the one found.
    auto now = readProcStat(p.pid);
    if (now && now->startTime == p.startTime && pidfdSendSignal(fd, SIGKILL) == 0) {
      pidfds.push_back(fd);
    } else {
      ::close(fd);
    }
  }

  // A pidfd turns readable once its process has ended.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> waiting;
  for (int fd : pidfds) waiting.push_back({fd, POLLIN, 0});
  while (!waiting.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
  }
  for (int fd : pidfds) ::close(fd);
  return pidfds.size();
}

long long currentProcessId() { return ::getpid(); }

void exitProcess(int status) { ::_exit(status); }

}  // namespace platform
