/*
 * Starts and supervises test child processes on POSIX, and reads figures about processes from
 * /proc. The constructor makes the requested pipes, maps them or /dev/null onto the child's
 * standard streams and starts it with posix_spawn, keeping only the parent's pipe ends for
 * readLine and writeLine. stopWith signals the child, polls until it is reaped and keeps the raw
 * status in status_. The destructor checks status_ to decide whether it must still kill and reap
 * the child itself.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testing_support {

long procStatusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must come right after the name, so "Vm" does not match "VmRSS:". For
    // "Threads:\t4", stol skips the tab and gives 4. For "VmRSS:  1234 kB" it stops at the space
    // and gives 1234.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  // Also reached when the status file cannot be opened, for example once the process has been
  // reaped.
  return -1;
}

std::filesystem::path builtProgram(std::string_view relative) {
  // canonical resolves the /proc/self/exe link to the running binary. Two parent steps go from
  // /b/tests/suite to /b, so "tools/scan" gives /b/tools/scan.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / relative;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, ChildStreams streams) {
  // Close-on-exec, so no other child holds them open; dup2 gives the child copies without it.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // Pipes are made only for the streams asked for. The unused descriptors stay -1, which closeAll
  // skips.
  if ((streams.input && ::pipe2(in, O_CLOEXEC) != 0) || (streams.output && ::pipe2(out, O_CLOEXEC) != 0)) {
    closeAll();
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.input) {
    // The copy made by dup2 in the child has no close-on-exec flag, so the child keeps it while
    // the original pipe end closes at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (streams.output) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // With no action here the child inherits this process's descriptor 2.
  if (!streams.errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // posix_spawn returns its error number rather than setting errno, hence strerror(rc). It does
  // not search PATH, so argv[0] must be a path.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    closeAll();
    throw std::runtime_error("cannot start " + args.at(0) + ": " + std::strerror(rc));
  }
  // The parent drops the child's ends, so readLine sees end of output when the child exits, and
  // the child sees end of input after closeInput.
  for (int fd : {in[0], out[1]}) {
    if (fd >= 0) ::close(fd);
  }
  input_ = in[1];
  if (streams.output) output_ = ::fdopen(out[0], "r");
}

ChildProcess::~ChildProcess() {
  closeInput();
  // status_ is set only by stopWith, so a child already reaped there is neither killed nor waited
  // for again.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_) std::fclose(output_);
}

std::optional<std::string> ChildProcess::readLine() {
  if (!output_) return std::nullopt;
  char* line = nullptr;
  size_t capacity = 0;
  // getline allocates the buffer, which is freed below whether or not a line was read.
  ssize_t n = ::getline(&line, &capacity, output_);
  std::optional<std::string> text;
  if (n >= 0) {
    text.emplace(line, static_cast<size_t>(n));
    if (text->ends_with('\n')) text->pop_back();
  }
  std::free(line);
  return text;
}

bool ChildProcess::writeLine(std::string_view line) {
  std::string text = std::string(line) + "\n";
  // A single write that transfers fewer bytes than the text counts as failure.
  return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

int ChildProcess::stopWith(int signal, std::chrono::milliseconds limit) {
  if (!status_) {
    ::kill(pid_, signal);
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      int status = 0;
      // Polls without blocking every 10 ms until the child is reaped or the limit passes.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      // status_ stays empty, so the destructor still kills and reaps the child.
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // exit(3) gives 3. Death by SIGTERM (15) gives 128 + 15 = 143.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

}  // namespace testing_support
