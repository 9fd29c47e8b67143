#include "local_proxy/name_resolver.hpp"

#include <ares.h>
#include <netdb.h>

#include <cstring>
#include <mutex>

#include "local_proxy/proxy_errors.hpp"

namespace proxy {
namespace {

// c-ares' own retries within one lookup; the dial's time-out bounds the wait in any case.
constexpr int kTryTimeoutMs = 2000;
constexpr int kTries = 3;

std::once_flag aresLibraryReady;

}  // namespace

struct NameResolver::Watch {
  explicit Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}
  asio::posix::stream_descriptor descriptor;
  bool wantRead = false;
  bool wantWrite = false;
  bool waitingRead = false;
  bool waitingWrite = false;
  bool alive = true;
};

// One lookup: its answer, and the timer its coroutine waits on (cancelled when the answer comes).
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : done(ex) {}
  asio::steady_timer done;
  bool finished = false;
  int status = ARES_SUCCESS;
  std::vector<asio::ip::address> addresses;
};

NameResolver::NameResolver(asio::io_context& io) : io_(io), timer_(io) {
  std::call_once(aresLibraryReady, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options options{};
  options.sock_state_cb = &NameResolver::onSocketState;
  options.sock_state_cb_data = this;
  options.timeout = kTryTimeoutMs;
  options.tries = kTries;
  initStatus_ = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (initStatus_ != ARES_SUCCESS) channel_ = nullptr;
}

NameResolver::~NameResolver() {
  // Ends every lookup (their callbacks run) and reports each socket closed.
  if (channel_) ares_destroy(channel_);
  for (auto& [fd, w] : watches_) {
    w->alive = false;
    w->descriptor.release();
  }
}

void NameResolver::onSocketState(void* self, int fd, int readable, int writable) {
  static_cast<NameResolver*>(self)->watch(fd, readable != 0, writable != 0);
}

void NameResolver::watch(int fd, bool readable, bool writable) {
  auto found = watches_.find(fd);
  if (!readable && !writable) {
    // c-ares closes the socket itself right after this.
    if (found == watches_.end()) return;
    found->second->alive = false;
    found->second->descriptor.release();
    watches_.erase(found);
    return;
  }
  if (found == watches_.end()) found = watches_.emplace(fd, std::make_shared<Watch>(io_, fd)).first;
  auto w = found->second;
  w->wantRead = readable;
  w->wantWrite = writable;
  if (readable && !w->waitingRead) armWait(w, true);
  if (writable && !w->waitingWrite) armWait(w, false);
}

void NameResolver::armWait(const std::shared_ptr<Watch>& w, bool forRead) {
  (forRead ? w->waitingRead : w->waitingWrite) = true;
  auto type = forRead ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
  int fd = w->descriptor.native_handle();
  w->descriptor.async_wait(type, [this, w, forRead, fd](error_code ec) {
    (forRead ? w->waitingRead : w->waitingWrite) = false;
    if (!w->alive || ec == asio::error::operation_aborted) return;
    ares_process_fd(channel_, forRead ? fd : ARES_SOCKET_BAD, forRead ? ARES_SOCKET_BAD : fd);
    if (w->alive && (forRead ? w->wantRead : w->wantWrite) && !(forRead ? w->waitingRead : w->waitingWrite)) {
      armWait(w, forRead);
    }
    processTimeouts();
  });
}

// Lets c-ares retry or give up lookups whose servers are silent, at the time it asks for.
void NameResolver::processTimeouts() {
  timeval wait{};
  if (!ares_timeout(channel_, nullptr, &wait)) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
  timer_.async_wait([this](error_code ec) {
    if (ec) return;
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    processTimeouts();
  });
}

task<Result<std::vector<asio::ip::address>>> NameResolver::resolve(std::string host,
                                                                    std::chrono::steady_clock::time_point until,
                                                                    asio::cancellation_slot cancel) {
  if (!channel_) co_return fail(ProxyErrc::nameNotResolved, "resolve " + host + ": " + ares_strerror(initStatus_));
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The callback owns one reference until c-ares calls it (also when the channel is destroyed).
  auto* held = new std::shared_ptr<Lookup>(lookup);
  ares_getaddrinfo(
      channel_, host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* result) {
        std::unique_ptr<std::shared_ptr<Lookup>> owner(static_cast<std::shared_ptr<Lookup>*>(arg));
        Lookup& l = **owner;
        l.finished = true;
        l.status = status;
        for (auto* node = result ? result->nodes : nullptr; node; node = node->ai_next) {
          if (node->ai_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            l.addresses.emplace_back(asio::ip::address_v4(bytes));
          } else if (node->ai_family == AF_INET6) {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            l.addresses.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
          }
        }
        if (result) ares_freeaddrinfo(result);
        l.done.cancel();
      },
      held);
  processTimeouts();
  if (!lookup->finished) {
    lookup->done.expires_at(until);
    co_await lookup->done.async_wait(asio::bind_cancellation_slot(cancel, withErrorCode));
    // The slot outlives this wait: nothing may stay bound to a timer that goes with the lookup.
    if (cancel.is_connected()) cancel.clear();
  }
  if (!lookup->finished) co_return fail(ProxyErrc::connectTimedOut, "resolve " + host + ": timed out");
  if (lookup->status != ARES_SUCCESS || lookup->addresses.empty()) {
    int status = lookup->status != ARES_SUCCESS ? lookup->status : ARES_ENODATA;
    co_return fail(ProxyErrc::nameNotResolved, "resolve " + host + ": " + ares_strerror(status));
  }
  co_return std::move(lookup->addresses);
}

}  // namespace proxy
