#include <winsock2.h>
#include <windows.h>

#include <bit>
#include <chrono>
#include <future>
#include <thread>

#include "local_proxy/proxy_worker.hpp"
#include "local_proxy/socket_platform.hpp"

namespace proxy {

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool everyWorkerAccepts() { return false; }

Result<void> shareListener(std::vector<std::unique_ptr<Worker>>&, const std::string&) { return {}; }

// The acceptor is closed on its own loop: closing a handle that another thread waits on would
// race with it. The caller waits for that, so no connection is taken after this returns.
void stopListening(Worker& first, tcp::acceptor::native_handle_type) {
  auto close = [&first] {
    error_code ignored;
    if (first.acceptor) first.acceptor->close(ignored);
  };
  if (first.io.get_executor().running_in_this_thread()) return close();
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(first.io, [close, done] {
    close();
    done->set_value();
  });
  // A loop that has stopped runs nothing; its acceptor goes with the server.
  closed.wait_for(std::chrono::seconds(2));
}

bool acceptMayRecover(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

void runWorkerLoop(asio::io_context& io) { io.run(); }

// A shutdown does not end an overlapped connect or receive under way on Windows; cancelling them
// does, and they complete as aborted.
void cutSocket(tcp::socket& socket) {
  if (!socket.is_open()) return;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.cancel(ignored);
}

void closeReleasedSocket(tcp::socket::native_handle_type handle) { ::closesocket(handle); }

}  // namespace proxy
