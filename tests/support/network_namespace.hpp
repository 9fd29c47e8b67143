#pragma once
#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "processes.hpp"

namespace testing_support {

// A file descriptor closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// A network namespace of this process's own, with a PID namespace for the programs started in it.
// Both are anonymous, so they cannot collide with anyone else's. They end with this object or with
// the process, however it ends (Ctrl-C and SIGKILL included): the namespace's first process, a
// small init made here, holds a pipe from this process and exits when the pipe closes; the kernel
// then kills every program left in the namespace. Starts with its loopback interface up and
// nothing else. Needs root (CAP_SYS_ADMIN).
//
// Stop the child processes started in it before destroying it: the init's exit waits until they
// have been reaped.
class NetworkNamespace {
 public:
  // Throws std::runtime_error when the namespaces cannot be made.
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // Runs `work` on the namespace's own thread and hands back its result or exception. Sockets
  // opened there belong to the namespace, and so do threads started there. Called from that
  // thread, it runs `work` at once.
  template <class Work>
  std::invoke_result_t<Work> run(Work work) {
    if (std::this_thread::get_id() == thread_.get_id()) return work();
    std::packaged_task<std::invoke_result_t<Work>()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Starts a program in the namespace, as a process of its PID namespace; throws like ChildProcess.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, ChildStreams streams = {});

  // Gives an interface of the namespace an IPv4 address with its prefix length and brings it up.
  void setAddress(const std::string& interface, const std::string& address, int prefixLength);
  // A TUN device of that name in the namespace (IP packets without a header of its own, non-blocking
  // descriptor); the device goes away when the descriptor is closed.
  OwnedFd openTun(const std::string& name);

 private:
  void enter();      // on the namespace thread: unshares, starts the init, brings lo up
  void startInit();  // on the namespace thread, after unsharing
  void stopThread();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  OwnedFd lifeline_;  // the init exits when this closes
  pid_t init_ = -1;
  // The PID namespaces for children of the namespace thread: the process's own, and the one made
  // here. A thread cannot start threads while its children would go to another PID namespace
  // than its own, so the made one is entered only around the start of a program.
  OwnedFd ownPids_, madePids_;
};

}  // namespace testing_support
