#pragma once
// What the local proxy's sockets and worker threads do differently per system: Linux
// (socket_platform_posix.cpp) lets every worker accept on its own handle of the listening socket,
// Windows (socket_platform_win32.cpp) ties a socket to one completion port for good, so one
// acceptor deals the connections round the workers there.
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "local_proxy/net.hpp"

namespace proxy {

struct Worker;

// The cores this process may run on: more workers than that only take turns.
unsigned usableCores();

// Whether every worker accepts on a handle of its own (the system hands each connection to one of
// them); otherwise only the first worker accepts, each connection made on the next worker's loop.
bool everyWorkerAccepts();

// Gives every worker but the first its handle on the first worker's listening socket, when
// everyWorkerAccepts().
Result<void> shareListener(std::vector<std::unique_ptr<Worker>>& workers, const std::string& addr);

// Refuses new connections from now on and wakes every accept loop, which then closes its handle.
// Any thread.
void stopListening(Worker& first, tcp::acceptor::native_handle_type listener);

// Whether a failed accept may pass (out of handles or memory, a connection gone before it was
// taken), so the loop only pauses.
bool acceptMayRecover(const error_code& ec);

// Runs a worker's event loop on the calling thread, set up for the system.
void runWorkerLoop(asio::io_context& io);

// Ends both directions of an outbound socket that coroutines still wait on: they wake to the end
// of their stream, a connect under way included, and the socket stays valid until they let go.
void cutSocket(tcp::socket& socket);

// Closes a socket handle released from its event loop.
void closeReleasedSocket(tcp::socket::native_handle_type handle);

}  // namespace proxy
