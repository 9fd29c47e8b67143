// Outgoing connections on Windows (dial.hpp), in the same order of attempts as elsewhere. Each
// attempt is an overlapped connect (ConnectEx) whose completion carries its failure: Windows reports a refused
// connect as an exception, never as a socket turning writable, so a readiness wait would only
// end with the time-out.
#include <memory>
#include <vector>

#include "local_proxy/deadline.hpp"
#include "local_proxy/dial.hpp"
#include "local_proxy/host_port.hpp"
#include "local_proxy/name_resolver.hpp"
#include "local_proxy/proxy_context.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/route_guard.hpp"

namespace proxy {
namespace {

using Clock = std::chrono::steady_clock;

// The wait before the next address gets its attempt (RFC 8305 recommends 250 ms).
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

// Families alternate, starting with the first address's.
std::vector<tcp::endpoint> interleaveFamilies(const std::vector<asio::ip::address>& addresses, uint16_t port) {
  std::vector<tcp::endpoint> first, second, out;
  for (const auto& a : addresses) (a.is_v6() == addresses.front().is_v6() ? first : second).emplace_back(a, port);
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

// Attempts to the endpoints, staggered; the first connection wins and the others are closed.
// Every socket comes from `guard`, so its cut ends the attempts under way.
task<Result<HeldSocket>> connectRacing(RouteGuard& guard, std::vector<tcp::endpoint> endpoints, Clock::time_point until,
                                       std::string label, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
    // Null for an attempt the guard refused (the route changed).
    std::vector<std::unique_ptr<HeldSocket>> sockets;
    asio::steady_timer wake;
    int winner = -1;
    size_t failed = 0;
    error_code last = asio::error::host_not_found;
    bool over = false;
  };
  auto race = std::make_shared<Race>(ex);
  auto start = [&](const tcp::endpoint& endpoint) {
    int index = static_cast<int>(race->sockets.size());
    auto held = guard.newSocket(ex);
    race->sockets.push_back(held ? std::make_unique<HeldSocket>(std::move(*held)) : nullptr);
    if (!held) {
      race->failed++;
      race->last = asio::error::operation_aborted;
      return;
    }
    (*race->sockets.back())->async_connect(endpoint, [race, index](error_code ec) {
      if (race->over) return;
      if (ec) {
        race->failed++;
        race->last = ec;
        closeSocket(**race->sockets[index]);
      } else if (race->winner < 0) {
        race->winner = index;
      }
      race->wake.cancel();
    });
  };

  size_t next = 0;
  start(endpoints[next++]);
  while (race->winner < 0) {
    bool allStartedFailed = race->failed == race->sockets.size();
    if (allStartedFailed && next == endpoints.size()) break;
    if (allStartedFailed) {
      start(endpoints[next++]);
      continue;
    }
    auto now = Clock::now();
    if (now >= until) break;
    race->wake.expires_at(next < endpoints.size() ? std::min(until, now + kAttemptDelay) : until);
    auto [ec] = co_await race->wake.async_wait(withErrorCode);
    if (race->winner < 0 && !ec && next < endpoints.size() && Clock::now() < until) start(endpoints[next++]);
  }
  race->over = true;
  for (int i = 0; i < static_cast<int>(race->sockets.size()); ++i) {
    if (i != race->winner && race->sockets[i]) closeSocket(**race->sockets[i]);
  }
  if (race->winner >= 0) {
    HeldSocket won = std::move(*race->sockets[race->winner]);
    error_code ignored;
    won->set_option(tcp::no_delay(true), ignored);
    co_return std::move(won);
  }
  if (race->failed < race->sockets.size() || Clock::now() >= until) {
    co_return fail(ProxyErrc::connectTimedOut, "connect to " + label + ": timed out after " + durationText(timeout));
  }
  co_return fail(race->last, "connect to " + label + ": " + race->last.message());
}

}  // namespace

task<Result<HeldSocket>> dialTcp(RouteGuard& guard, std::string host, uint16_t port) {
  auto timeout = guard.context().options.connectTimeout;
  bool v6 = host.find(':') != std::string::npos;
  std::string label = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto until = Clock::now() + timeout;
  error_code ec;
  asio::ip::address literal = v6 ? asio::ip::address(asio::ip::make_address_v6(host, ec))
                                  : asio::ip::address(asio::ip::make_address_v4(host, ec));
  if (!ec) {
    std::vector<tcp::endpoint> only{tcp::endpoint(literal, port)};
    co_return co_await connectRacing(guard, std::move(only), until, label, timeout);
  }
  auto addresses = co_await guard.context().resolver.resolve(host, until, guard.cutSlot());
  if (!addresses) {
    if (addresses.error().code == ProxyErrc::connectTimedOut) {
      co_return fail(ProxyErrc::connectTimedOut, "connect to " + label + ": timed out after " + durationText(timeout));
    }
    co_return std::unexpected(addresses.error());
  }
  co_return co_await connectRacing(guard, interleaveFamilies(*addresses, port), until, label, timeout);
}

task<Result<HeldSocket>> dialAddress(RouteGuard& guard, std::string_view address) {
  auto split = splitHostPort(address);
  if (!split) co_return fail(split.error().code, "connect to " + std::string(address) + ": " + split.error().detail);
  co_return co_await dialTcp(guard, std::move(split->host), split->port);
}

}  // namespace proxy
