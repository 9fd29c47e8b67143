/*
 * Dials a target over TCP with POSIX sockets. A literal address is connected straight away; a name
 * is first resolved within the connect time-out, and a name with several addresses goes to a
 * staggered race between attempts. Every socket comes from the RouteGuard, which refuses new ones
 * once the route has changed. Each attempt is a non-blocking connect(2) whose outcome is read from
 * SO_ERROR once the socket turns writable. The race shares its state with its wait handlers and
 * ends at the first connection, when every address has failed, or at the shared deadline.
 */
#include "local_proxy/dial.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "local_proxy/deadline.hpp"
#include "local_proxy/host_port.hpp"
#include "local_proxy/name_resolver.hpp"
#include "local_proxy/proxy_context.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/route_guard.hpp"

namespace proxy {
namespace {

// Connects `socket`, already open and non-blocking, to `endpoint`. On loopback and on fast links
// the connection usually stands before connect(2) returns, so readiness is only waited for when it
// does not; `beforeWait` runs first then.
template <class BeforeWait>
task<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& endpoint, BeforeWait&& beforeWait) {
  int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return error_code{};
  // EINPROGRESS means the connect is under way; any other errno is the attempt's final failure.
  if (errno != EINPROGRESS) co_return error_code(errno, boost::system::system_category());
  pollfd pfd{fd, POLLOUT, 0};
  // A zero-timeout poll only checks whether the connect has already finished; only a result of 0
  // (not ready) leads to the wait and its Deadline.
  if (::poll(&pfd, 1, 0) == 0) {
    beforeWait();
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, withErrorCode);
    if (ec) co_return ec;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Once writable, SO_ERROR holds the connect's outcome; if getsockopt itself fails, its errno is
  // reported instead.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return err ? error_code(err, boost::system::system_category()) : error_code{};
}

// The wait before the next address gets its attempt (RFC 8305 recommends 250 ms).
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

// Families alternate, starting with the first address's, so one family that does not work costs
// one attempt delay and not one per address.
std::vector<tcp::endpoint> interleaveFamilies(const std::vector<asio::ip::address>& addresses, uint16_t port) {
  std::vector<tcp::endpoint> first, second, out;
  // Example: [v6a, v6b, v4a] gives first = [v6a, v6b] and second = [v4a], so the output is v6a,
  // v4a, v6b.
  for (const auto& a : addresses) (a.is_v6() == addresses.front().is_v6() ? first : second).emplace_back(a, port);
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

// Attempts to several addresses, staggered; the first connection wins. An attempt that fails is
// closed when it fails, and the others as soon as one has won.
task<Result<HeldSocket>> connectRacing(RouteGuard& guard, std::vector<tcp::endpoint> endpoints,
                                       std::chrono::steady_clock::time_point until, std::string label,
                                       std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  // Held through a shared_ptr because each wait handler keeps the Race alive after this coroutine
  // has returned, when closing the losers completes their waits.
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
    // Null for an attempt the guard refused (the route changed).
    std::vector<std::unique_ptr<HeldSocket>> sockets;
    asio::steady_timer wake;
    int winner = -1;
    size_t failed = 0;
    error_code last = asio::error::host_not_found;
    bool over = false;

    // A failed socket is closed at once; its slot stays, so indices keep matching the endpoints
    // started.
    void fails(size_t index, error_code ec) {
      failed++;
      last = ec;
      if (sockets[index]) closeSocket(**sockets[index]);
    }
    // Closing the losers is what finishes their pending waits, which the over flag then makes
    // ignore.
    void wins(int index) {
      winner = index;
      over = true;
      for (size_t i = 0; i < sockets.size(); ++i) {
        if (static_cast<int>(i) != index && sockets[i]) closeSocket(**sockets[i]);
      }
    }
  };
  auto race = std::make_shared<Race>(ex);
  auto start = [&](const tcp::endpoint& endpoint) {
    size_t index = race->sockets.size();
    auto held = guard.newSocket(ex);
    race->sockets.push_back(held ? std::make_unique<HeldSocket>(std::move(*held)) : nullptr);
    // A refused socket counts as a failed attempt, so the loop goes on to the next address without
    // the delay.
    if (!held) return race->fails(index, asio::error::operation_aborted);
    tcp::socket& socket = **race->sockets[index];
    error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return race->fails(index, ec);
    // A connect that stands at once wins straight away and closes every earlier attempt.
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
      return race->wins(static_cast<int>(index));
    }
    if (errno != EINPROGRESS) return race->fails(index, error_code(errno, boost::system::system_category()));
    socket.async_wait(tcp::socket::wait_write, [race, index](error_code ec) {
      // After the race is decided, or when a wait was aborted by a close, the completion changes
      // nothing.
      if (race->over || ec == asio::error::operation_aborted) return;
      int err = 0;
      socklen_t len = sizeof err;
      if (!ec && ::getsockopt((*race->sockets[index])->native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      if (!ec && err) ec = error_code(err, boost::system::system_category());
      if (ec) {
        race->fails(index, ec);
      } else {
        race->wins(static_cast<int>(index));
      }
      // Wakes the loop so it rechecks for a winner, or starts the next address now that every
      // started attempt has failed.
      race->wake.cancel();
    });
  };

  size_t next = 0;
  start(endpoints[next++]);
  while (race->winner < 0) {
    // When every started attempt has failed, the next address starts at once instead of after the
    // delay.
    bool allStartedFailed = race->failed == race->sockets.size();
    if (allStartedFailed && next == endpoints.size()) break;
    if (allStartedFailed) {
      start(endpoints[next++]);
      continue;
    }
    auto now = Clock::now();
    if (now >= until) break;
    // With addresses left, the loop wakes within 250 ms, or at the deadline if that comes sooner;
    // for the last address it waits only for the deadline.
    auto wakeAt = next < endpoints.size() ? std::min(until, now + kAttemptDelay) : until;
    race->wake.expires_at(wakeAt);
    auto [ec] = co_await race->wake.async_wait(withErrorCode);
    // An error-free wake means the delay ran out, so the next attempt starts. A cancel from a
    // handler gives operation_aborted and only reruns the loop's checks.
    if (race->winner < 0 && !ec && next < endpoints.size() && Clock::now() < until) start(endpoints[next++]);
  }
  if (race->winner >= 0) {
    HeldSocket won = std::move(*race->sockets[race->winner]);
    error_code ignored;
    won->set_option(tcp::no_delay(true), ignored);
    co_return std::move(won);
  }
  // Set before closing, so the completions this causes neither count as failures nor cancel the
  // timer.
  race->over = true;
  for (auto& socket : race->sockets) {
    if (socket) closeSocket(**socket);
  }
  // An attempt still pending, or a deadline that has passed, makes this a time-out. Otherwise
  // every address failed, and the last failure is reported; for example, two refused addresses
  // report a refused connection.
  if (race->failed < race->sockets.size() || Clock::now() >= until) {
    co_return fail(ProxyErrc::connectTimedOut, "connect to " + label + ": timed out after " + durationText(timeout));
  }
  co_return fail(race->last, "connect to " + label + ": " + race->last.message());
}

}  // namespace

task<Result<HeldSocket>> dialTcp(RouteGuard& guard, std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto timeout = guard.context().options.connectTimeout;
  // A colon only occurs in IPv6 text, so it picks both the parser and the brackets of the label:
  // "::1" with port 443 gives "[::1]:443".
  bool v6 = host.find(':') != std::string::npos;
  auto label = [&] { return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port); };
  auto timedOut = [&] {
    return fail(ProxyErrc::connectTimedOut, "connect to " + label() + ": timed out after " + durationText(timeout));
  };

  // The address family follows from the text, so a literal is parsed once.
  error_code ec;
  asio::ip::address literal;
  if (v6) {
    literal = asio::ip::make_address_v6(host, ec);
  } else {
    literal = asio::ip::make_address_v4(host, ec);
  }
  // A parse failure means a name: it is resolved, and the lookup ends at the same `until` that
  // bounds the race.
  if (ec) {
    auto until = std::chrono::steady_clock::now() + timeout;
    auto addresses = co_await guard.context().resolver.resolve(host, until, guard.cutSlot());
    if (!addresses) {
      // The resolver's time-out is reworded to name the target and the whole time-out.
      if (addresses.error().code == ProxyErrc::connectTimedOut) co_return timedOut();
      co_return std::unexpected(addresses.error());
    }
    // Only several addresses need the race; a single one continues as if it were a literal.
    if (addresses->size() > 1) {
      co_return co_await connectRacing(guard, interleaveFamilies(*addresses, port), until, label(), timeout);
    }
    literal = addresses->front();
  }

  // One address: the common case, kept free of the race's bookkeeping.
  tcp::endpoint endpoint(literal, port);
  auto held = guard.newSocket(ex);
  // The guard refuses a new socket only when the route has changed, which is reported as a route
  // switch.
  if (!held) co_return std::unexpected(RouteGuard::switched());
  tcp::socket& socket = **held;
  // Armed at the first wait: a dial that needs none costs no timer.
  std::optional<Deadline> deadline;
  auto arm = [&] {
    // On expiry the socket is closed, which ends the write wait inside connectSocket.
    if (!deadline) deadline.emplace(ex, timeout, [&] { closeSocket(socket); });
  };
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) ec = co_await connectSocket(socket, endpoint, arm);
  // Checked before `ec`: the close done on expiry surfaces as an error code, and it is reported as
  // a time-out instead.
  if (deadline && deadline->expired()) co_return timedOut();
  if (ec) co_return fail(ec, "connect to " + label() + ": " + ec.message());
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(*held);
}

task<Result<HeldSocket>> dialAddress(RouteGuard& guard, std::string_view address) {
  auto split = splitHostPort(address);
  // A malformed "host:port" keeps the splitter's code, with the whole text in the message.
  if (!split) co_return fail(split.error().code, "connect to " + std::string(address) + ": " + split.error().detail);
  co_return co_await dialTcp(guard, std::move(split->host), split->port);
}

}  // namespace proxy
