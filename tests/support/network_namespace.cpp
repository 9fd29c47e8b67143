/*
 * Confines all namespace work to one thread that runs an io_context, and run() posts tasks to it
 * and waits on their futures. The constructor starts that thread, then runs enter on it. enter
 * unshares the network and PID namespaces, forks an init that holds a pipe, keeps a descriptor for
 * the new PID namespace, returns to the old one and brings lo up. start switches into the made PID
 * namespace only while a child is being created. The destructor closes the pipe, waits briefly for
 * the init and stops the thread.
 */
#include "network_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace testing_support {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  // Reads errno at the call, so callers must call it before anything else can change errno.
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

ifreq interfaceRequest(const std::string& interface) {
  // Rejecting names of IFNAMSIZ bytes or more leaves the zeroed request's last byte as the NUL
  // terminator.
  if (interface.empty() || interface.size() >= IFNAMSIZ) throw std::runtime_error("bad interface name: " + interface);
  ifreq request{};
  std::memcpy(request.ifr_name, interface.data(), interface.size());
  return request;
}

void bringUp(int socket, const std::string& interface) {
  ifreq request = interfaceRequest(interface);
  // Reads the current flags first, so setting UP and RUNNING keeps the others.
  if (::ioctl(socket, SIOCGIFFLAGS, &request) != 0) throwErrno("SIOCGIFFLAGS " + interface);
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(socket, SIOCSIFFLAGS, &request) != 0) throwErrno("SIOCSIFFLAGS " + interface);
}

// A socket for interface ioctls, in the calling thread's namespace.
OwnedFd controlSocket() {
  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throwErrno("socket");
  return fd;
}

}  // namespace

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The work guard keeps io_.run from returning while no task is queued.
NetworkNamespace::NetworkNamespace() : work_(io_.get_executor()) {
  thread_ = std::thread([this] {
    try {
      io_.run();
    } catch (const std::exception& e) {
      std::cerr << "corvane: error in network namespace thread: " << e.what() << "\n";
    }
  });
  try {
    run([this] { enter(); });
  } catch (...) {
    // A throwing constructor runs no destructor, and destroying a joinable std::thread would call
    // std::terminate.
    stopThread();
    throw;
  }
}

NetworkNamespace::~NetworkNamespace() {
  // Closing the write end gives the init end-of-file, so it exits.
  lifeline_.reset();
  if (init_ > 0) {
    // The init is reaped once every other process of its namespace has been; a child that is
    // still unreaped here keeps it a zombie until this process ends, which harms nothing.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         ::waitpid(init_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  stopThread();
}

void NetworkNamespace::stopThread() {
  // Releasing the guard lets io_.run return once the queue is empty, so the join can finish.
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

void NetworkNamespace::enter() {
  // Opened before unsharing, so the thread can return to its own PID namespace afterwards.
  ownPids_ = OwnedFd(::open("/proc/thread-self/ns/pid", O_RDONLY | O_CLOEXEC));
  if (ownPids_.get() < 0) throwErrno("/proc/thread-self/ns/pid");
  if (::unshare(CLONE_NEWNET | CLONE_NEWPID) != 0) throwErrno("unshare (needs root)");
  try {
    startInit();
  } catch (...) {
    ::setns(ownPids_.get(), CLONE_NEWPID);
    throw;
  }
  madePids_ = OwnedFd(::open(("/proc/" + std::to_string(init_) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
  // Returns first and checks madePids_ second, so the thread is restored even when that open
  // failed.
  if (::setns(ownPids_.get(), CLONE_NEWPID) != 0) throwErrno("setns back to the own PID namespace");
  if (madePids_.get() < 0) throw std::runtime_error("cannot open the PID namespace of the namespace's init");
  // A new network namespace starts with lo down.
  bringUp(controlSocket().get(), "lo");
}

std::unique_ptr<ChildProcess> NetworkNamespace::start(const std::vector<std::string>& args, ChildStreams streams) {
  return run([&] {
    if (::setns(madePids_.get(), CLONE_NEWPID) != 0) throwErrno("setns into the namespace's PID namespace");
    std::unique_ptr<ChildProcess> child;
    std::exception_ptr failure;
    try {
      child = std::make_unique<ChildProcess>(args, streams);
    } catch (...) {
      failure = std::current_exception();
    }
    // Runs whether or not construction failed, so the thread never keeps the made PID namespace.
    if (::setns(ownPids_.get(), CLONE_NEWPID) != 0) throwErrno("setns back to the own PID namespace");
    if (failure) std::rethrow_exception(failure);
    return child;
  });
}

void NetworkNamespace::startInit() {
  int lifeline[2];
  // O_CLOEXEC keeps the write end out of programs started later, where it would keep the init
  // alive.
  if (::pipe2(lifeline, O_CLOEXEC) != 0) throwErrno("pipe2");
  pid_t pid = ::fork();
  if (pid < 0) {
    // close may overwrite errno, so it is saved for throwErrno.
    int error = errno;
    ::close(lifeline[0]);
    ::close(lifeline[1]);
    errno = error;
    throwErrno("fork");
  }
  if (pid == 0) {
    // The first process of the new PID namespace. Only async-signal-safe calls from here on: the
    // parent has other threads. It keeps nothing of the parent's but the pipe's reading end, so no
    // socket or TUN device of the parent lives on in it.
    ::dup2(lifeline[0], 0);
    ::close_range(1, ~0U, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, nullptr);  // orphans handed to it are reaped by the kernel
    char byte;
    // Blocks until end-of-file or a byte arrives, retrying only when a signal interrupts it.
    while (::read(0, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(lifeline[0]);
  lifeline_ = OwnedFd(lifeline[1]);
  init_ = pid;
}

void NetworkNamespace::setAddress(const std::string& interface, const std::string& address, int prefixLength) {
  if (prefixLength < 0 || prefixLength > 32) throw std::runtime_error("bad prefix length");
  run([&] {
    OwnedFd socket = controlSocket();
    ifreq request = interfaceRequest(interface);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) {
      throw std::runtime_error("not an IPv4 address: " + address);
    }
    if (::ioctl(socket.get(), SIOCSIFADDR, &request) != 0) throwErrno("SIOCSIFADDR " + interface);
    // For prefix 24, ~0U << 8 is 0xFFFFFF00, i.e. 255.255.255.0. Prefix 0 is handled apart,
    // because shifting by 32 is undefined.
    in->sin_addr.s_addr = htonl(prefixLength == 0 ? 0 : ~0U << (32 - prefixLength));
    if (::ioctl(socket.get(), SIOCSIFNETMASK, &request) != 0) throwErrno("SIOCSIFNETMASK " + interface);
    bringUp(socket.get(), interface);
  });
}

OwnedFd NetworkNamespace::openTun(const std::string& name) {
  return run([&] {
    OwnedFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throwErrno("/dev/net/tun");
    ifreq request = interfaceRequest(name);
    // IFF_NO_PI makes reads and writes carry bare IP packets.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) throwErrno("TUNSETIFF " + name);
    return fd;
  });
}

}  // namespace testing_support
