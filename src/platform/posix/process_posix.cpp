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
#include <map>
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
  pid_t ppid = 0;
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
  // cstime priority nice num_threads itrealvalue starttime: two read, seventeen skipped, then the start
  std::string state;
  long long ppid, skip;
  ProcEntry entry{pid};
  if (!(fields >> state >> ppid)) return std::nullopt;
  for (int i = 0; i < 17; ++i) fields >> skip;
  if (!(fields >> entry.startTime)) return std::nullopt;
  entry.ppid = static_cast<pid_t>(ppid);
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

// The file a process runs, by device and inode; none when it cannot be read.
using ExecutableKey = std::pair<dev_t, ino_t>;
std::optional<ExecutableKey> executableOf(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return std::nullopt;
  return ExecutableKey{st.st_dev, st.st_ino};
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

// The processes to end now: those started with one of `arguments`, and below each the children
// that run its executable, and theirs, as long as the line holds.
std::vector<ProcEntry> processTrees(const std::vector<std::string>& arguments) {
  std::vector<ProcEntry> processes = ownProcesses();
  std::map<pid_t, std::vector<const ProcEntry*>> children;
  for (const auto& p : processes) children[p.ppid].push_back(&p);
  std::vector<ProcEntry> found;
  std::set<pid_t> seen;
  for (const auto& root : processes) {
    if (!startedWithOneOf(root.pid, arguments)) continue;
    if (seen.insert(root.pid).second) found.push_back(root);
    auto executable = executableOf(root.pid);
    if (!executable) continue;
    std::vector<pid_t> parents{root.pid};
    while (!parents.empty()) {
      pid_t parent = parents.back();
      parents.pop_back();
      for (const ProcEntry* child : children[parent]) {
        if (executableOf(child->pid) != executable) continue;
        if (seen.insert(child->pid).second) found.push_back(*child);
        parents.push_back(child->pid);
      }
    }
  }
  return found;
}

// A pidfd for the process found, or -1 when that PID now names another process or none.
int openSameProcess(const ProcEntry& found) {
  int fd = pidfdOpen(found.pid);
  if (fd < 0) return -1;
  // The pidfd pins whichever process has the PID now; it must still be the one found.
  auto now = readProcStat(found.pid);
  if (now && now->startTime == found.startTime) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

size_t killProcessesWithArgument(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  // Stopped first: a stopped process starts no child, so once a look finds nothing new, the
  // trees are complete and stay as they are until the kill.
  std::map<pid_t, int> stopped;
  constexpr int kMaxLooks = 50;
  for (int look = 0; look < kMaxLooks; ++look) {
    bool more = false;
    for (const auto& p : processTrees(arguments)) {
      if (stopped.contains(p.pid)) continue;
      int fd = openSameProcess(p);
      if (fd < 0) continue;  // gone already
      if (pidfdSendSignal(fd, SIGSTOP) != 0) {
        ::close(fd);
        continue;
      }
      stopped[p.pid] = fd;
      more = true;
    }
    if (!more) break;
  }
  std::vector<int> pidfds;
  for (auto [pid, fd] : stopped) {
    if (pidfdSendSignal(fd, SIGKILL) == 0) {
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

Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, size_t maxBytes) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return failErrno(errno, "pipe");
  SpawnSetup setup;
  ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &all);
  ::posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, out[1], 1);
  ::posix_spawn_file_actions_addopen(&setup.actions_, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    return failErrno(err, "start", program);
  }

  // Until it is reaped below, the child's PID, and so its group's ID, names nothing else.
  std::string output;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{out[0], POLLIN, 0};
    int n = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = got == 0;
      break;
    }
    // Read on past the cap, so a chatty child never blocks on a full pipe.
    output.append(buffer, std::min(static_cast<size_t>(got), maxBytes - std::min(maxBytes, output.size())));
  }
  ::close(out[0]);

  // Its output has ended; the program itself gets what is left of the time to exit.
  int status = 0;
  pid_t reaped = 0;
  while (ended && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reaped != pid) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(std::make_error_code(std::errc::timed_out), program + " did not end in time");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(std::make_error_code(std::errc::io_error), program + " ended with status " + std::to_string(status));
  }
  return output;
}

long long currentProcessId() { return ::getpid(); }

void exitProcess(int status) { ::_exit(status); }

}  // namespace platform
