#include "local_proxy/name_resolver.hpp"

#include <ares.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "local_proxy/proxy_errors.hpp"

namespace proxy {
namespace {

// c-ares' own retries within one lookup; the dial's time-out bounds the wait in any case.
constexpr int kTryTimeoutMs = 2000;
constexpr int kTries = 3;

// A channel reads the name servers once; these files are looked at again at most this often, so
// a change (Wi-Fi, a VPN coming up) reaches the next lookups without a stat on every one.
constexpr auto kFilesCheckInterval = std::chrono::seconds(1);
// c-ares 1.18 reads the hosts file at every lookup; it is watched as well for a c-ares that keeps
// it with the channel.
constexpr const char* kSystemFiles[] = {"/etc/resolv.conf", "/etc/hosts"};

std::once_flag aresLibraryReady;

}  // namespace

// One c-ares channel with the sockets it asked to be watched and its retry timer. Handlers queued
// on the event loop hold only what outlives the channel (the Watch, the Lookup) and check it
// before touching the channel.
class NameResolver::Channel {
 public:
  Channel(NameResolver& owner, asio::io_context& io) : owner_(owner), io_(io), timer_(io) {
    ares_options options{};
    options.sock_state_cb = &Channel::onSocketState;
    options.sock_state_cb_data = this;
    options.timeout = kTryTimeoutMs;
    options.tries = kTries;
    initStatus = ares_init_options(&ares, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (initStatus != ARES_SUCCESS) ares = nullptr;
  }

  ~Channel() {
    *alive_ = false;
    // Ends every lookup (their callbacks run) and reports each socket closed.
    if (ares) ares_destroy(ares);
    for (auto& [fd, w] : watches_) {
      w->alive = false;
      w->descriptor.release();
    }
  }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Lets c-ares retry or give up lookups whose servers are silent, at the time it asks for.
  void processTimeouts() {
    timeval wait{};
    if (!ares_timeout(ares, nullptr, &wait)) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
    // A wait already done when the channel ends still runs its handler, without an error.
    timer_.async_wait([this, alive = alive_](error_code ec) {
      if (ec || !*alive) return;
      ares_process_fd(ares, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      processTimeouts();
      owner_.dropIdleRetiredChannels();  // may end this channel: nothing of it is touched after
    });
  }

  ares_channeldata* ares = nullptr;
  int initStatus = 0;
  int lookupsUnderWay = 0;

 private:
  struct Watch {
    explicit Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool wantRead = false;
    bool wantWrite = false;
    bool waitingRead = false;
    bool waitingWrite = false;
    bool alive = true;
  };

  static void onSocketState(void* self, int fd, int readable, int writable) {
    static_cast<Channel*>(self)->watch(fd, readable != 0, writable != 0);
  }

  void watch(int fd, bool readable, bool writable) {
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

  void armWait(const std::shared_ptr<Watch>& w, bool forRead) {
    (forRead ? w->waitingRead : w->waitingWrite) = true;
    auto type = forRead ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
    int fd = w->descriptor.native_handle();
    w->descriptor.async_wait(type, [this, w, forRead, fd](error_code ec) {
      (forRead ? w->waitingRead : w->waitingWrite) = false;
      if (!w->alive || ec == asio::error::operation_aborted) return;
      ares_process_fd(ares, forRead ? fd : ARES_SOCKET_BAD, forRead ? ARES_SOCKET_BAD : fd);
      if (w->alive && (forRead ? w->wantRead : w->wantWrite) && !(forRead ? w->waitingRead : w->waitingWrite)) {
        armWait(w, forRead);
      }
      processTimeouts();
      owner_.dropIdleRetiredChannels();  // may end this channel: nothing of it is touched after
    });
  }

  NameResolver& owner_;
  asio::io_context& io_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<int, std::shared_ptr<Watch>> watches_;
  asio::steady_timer timer_;
};

namespace {

// One lookup: its answer, and the timer its coroutine waits on (cancelled when the answer comes).
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : done(ex) {}
  asio::steady_timer done;
  bool finished = false;
  int status = ARES_SUCCESS;
  std::vector<asio::ip::address> addresses;
};

// What c-ares hands to a lookup's callback: the lookup, and the count of its channel.
struct LookupTicket {
  std::shared_ptr<Lookup> lookup;
  int* underWay;
};

}  // namespace

NameResolver::NameResolver(asio::io_context& io) : io_(io) {
  std::call_once(aresLibraryReady, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  // Stamped before the channel reads them: a change in between is seen at the next check.
  currentFiles_ = stampSystemFiles();
  filesCheckedAt_ = std::chrono::steady_clock::now();
  current_ = std::make_unique<Channel>(*this, io_);
}

NameResolver::~NameResolver() = default;

std::vector<NameResolver::FileStamp> NameResolver::stampSystemFiles() {
  std::vector<FileStamp> stamps;
  for (const char* path : kSystemFiles) {
    FileStamp stamp;
    struct stat st{};
    if (::stat(path, &st) != 0) {
      stamp.error = errno;
    } else {
      stamp.device = st.st_dev;
      stamp.inode = st.st_ino;
      stamp.size = st.st_size;
      stamp.modifiedNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
      stamp.changedNs = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    }
    stamps.push_back(stamp);
  }
  return stamps;
}

void NameResolver::followSystemFiles() {
  auto now = std::chrono::steady_clock::now();
  if (now - filesCheckedAt_ < kFilesCheckInterval) return;
  filesCheckedAt_ = now;
  auto files = stampSystemFiles();
  if (files == currentFiles_) return;
  currentFiles_ = std::move(files);
  // Lookups under way finish on the channel they started on.
  retired_.push_back(std::exchange(current_, std::make_unique<Channel>(*this, io_)));
  dropIdleRetiredChannels();
}

void NameResolver::dropIdleRetiredChannels() {
  std::erase_if(retired_, [](const std::unique_ptr<Channel>& c) { return c->lookupsUnderWay == 0; });
}

task<Result<std::vector<asio::ip::address>>> NameResolver::resolve(std::string host,
                                                                    std::chrono::steady_clock::time_point until,
                                                                    asio::cancellation_slot cancel) {
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  followSystemFiles();
  Channel& channel = *current_;
  if (!channel.ares) co_return fail(ProxyErrc::nameNotResolved, "resolve " + host + ": " + ares_strerror(channel.initStatus));
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The callback owns its ticket until c-ares calls it (also when the channel is destroyed).
  ++channel.lookupsUnderWay;
  ares_getaddrinfo(
      channel.ares, host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* result) {
        std::unique_ptr<LookupTicket> ticket(static_cast<LookupTicket*>(arg));
        --*ticket->underWay;
        Lookup& l = *ticket->lookup;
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
      new LookupTicket{lookup, &channel.lookupsUnderWay});
  channel.processTimeouts();
  // The channel may be gone once this coroutine waits (retired, its last lookup ended).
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
