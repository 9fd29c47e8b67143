#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "local_proxy/proxy_worker.hpp"
#include "local_proxy/socket_platform.hpp"

namespace proxy {

unsigned usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool everyWorkerAccepts() { return true; }

Result<void> shareListener(std::vector<std::unique_ptr<Worker>>& workers, const std::string& addr) {
  int listener = workers.front()->acceptor->native_handle();
  for (size_t i = 1; i < workers.size(); ++i) {
    int fd = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(systemError(errno, "listen on " + addr));
    workers[i]->acceptor.emplace(workers[i]->io, tcp::v4(), fd);
  }
  return {};
}

// shutdown(2) refuses new connections at once and wakes every accept loop on its own thread,
// which then closes its descriptor; closing them from here would race with those loops.
void stopListening(Worker&, tcp::acceptor::native_handle_type listener) { ::shutdown(listener, SHUT_RDWR); }

bool acceptMayRecover(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == error_code(ENFILE, boost::system::system_category()) ||
         ec == error_code(EPROTO, boost::system::system_category()) || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

void runWorkerLoop(asio::io_context& io) {
  // splice(2) into a socket whose peer has gone raises SIGPIPE in the calling thread; the EPIPE it
  // returns is all the proxy needs. Only workers run the event loops.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  io.run();
}

void cutSocket(tcp::socket& socket) {
  if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
}

void closeReleasedSocket(tcp::socket::native_handle_type handle) { ::close(handle); }

}  // namespace proxy
