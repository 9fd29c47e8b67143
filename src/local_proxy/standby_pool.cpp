#include "local_proxy/standby_pool.hpp"

#include <iterator>

#include "common/proxy_address.hpp"
#include "common/report_escaped.hpp"
#include "local_proxy/outbound_health.hpp"
#include "local_proxy/socket_platform.hpp"

namespace proxy {
namespace {

// Takes closer together than this count as one burst.
constexpr auto kBurstSpan = std::chrono::seconds(1);
// After a failed connect, the next attempt waits for the sweep: an unreachable upstream is not
// hammered.
constexpr auto kFailureBackoff = std::chrono::seconds(5);

}  // namespace

StandbyPool::StandbyPool(asio::io_context& home, Dial dial, Limits limits)
    : home_(home), dial_(std::move(dial)), limits_(limits), sweepTimer_(home) {}

StandbyPool::~StandbyPool() { closeAll(ready_); }

void StandbyPool::closeAll(std::deque<Ready>& list) {
  for (const Ready& r : list) closeReleasedSocket(r.fd);
  list.clear();
}

void StandbyPool::follow(uint64_t generation, const std::string& upstream) {
  // Kept for an upstream of any kind the proxy speaks; one it cannot read gets none.
  std::string target;
  if (!upstream.empty() && parseProxyAddress(upstream)) target = upstream;
  std::deque<Ready> old;
  {
    std::lock_guard lock(mu_);
    if (generation < generation_) return;
    generation_ = generation;
    upstream_ = std::move(target);
    used_ = false;
    dialing_ = 0;  // connects still under way belong to the old route and count no more
    old.swap(ready_);
    lastFailure_.reset();
  }
  closeAll(old);
  asio::post(home_, [this] {
    topUp();
    armSweep();
  });
}

bool StandbyPool::broken(const Ready& ready) {
  return ready.tls ? idlePeerEnded(ready.fd) : idleConnectionBroken(ready.fd);
}

std::optional<StandbyConnection> StandbyPool::take(uint64_t generation, const asio::any_io_executor& ex) {
  auto now = Clock::now();
  std::optional<StandbyConnection> taken;
  bool short_ = false;
  bool counted = false;
  for (;;) {
    std::optional<Ready> candidate;
    {
      std::lock_guard lock(mu_);
      if (!counted) noteDemandLocked(now);
      counted = true;
      if (generation == generation_) used_ = true;
      if (generation == generation_ && !ready_.empty()) {
        candidate = std::move(ready_.front());
        ready_.pop_front();
      }
      short_ = !upstream_.empty() && ready_.size() + dialing_ < targetLocked(now);
    }
    if (!candidate) break;
    // Checked outside the lock: one system call each.
    if (now - candidate->made >= limits_.lifetime || broken(*candidate)) {
      closeReleasedSocket(candidate->fd);
      continue;
    }
    tcp::socket socket(ex);
    error_code ec;
    socket.assign(candidate->v6 ? tcp::v6() : tcp::v4(), candidate->fd, ec);
    if (ec) {
      closeReleasedSocket(candidate->fd);
      continue;
    }
    taken.emplace(StandbyConnection{std::move(socket), std::move(candidate->tls)});
    break;
  }
  if (short_) asio::post(home_, [this] { topUp(); });
  return taken;
}

void StandbyPool::noteDemandLocked(Clock::time_point now) {
  recentTakes_.push_back(now);
  // Only a burst up to the bound matters, so no more takes than that are remembered.
  while (now - recentTakes_.front() > kBurstSpan || recentTakes_.size() > limits_.most) recentTakes_.pop_front();
  if (recentTakes_.size() >= peak_ || now - peakAt_ > limits_.demandWindow) {
    peak_ = recentTakes_.size();
    peakAt_ = now;
  }
}

size_t StandbyPool::targetLocked(Clock::time_point now) const {
  size_t peak = now - peakAt_ > limits_.demandWindow ? 0 : peak_;
  return std::clamp(peak, limits_.base, limits_.most);
}

size_t StandbyPool::ready() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

size_t StandbyPool::target() const {
  std::lock_guard lock(mu_);
  return upstream_.empty() ? 0 : targetLocked(Clock::now());
}

void StandbyPool::topUp() {
  auto now = Clock::now();
  size_t want = 0;
  uint64_t generation;
  std::string upstream;
  {
    std::lock_guard lock(mu_);
    if (upstream_.empty() || !used_ || (lastFailure_ && now - *lastFailure_ < kFailureBackoff)) return;
    size_t have = ready_.size() + dialing_;
    size_t target = targetLocked(now);
    if (have >= target) return;
    want = target - have;
    dialing_ += want;
    generation = generation_;
    upstream = upstream_;
  }
  for (size_t i = 0; i < want; ++i) asio::co_spawn(home_, makeOne(generation, upstream), reportEscaped("standby connection"));
}

task<void> StandbyPool::makeOne(uint64_t generation, std::string upstream) {
  auto dialed = co_await dial_(generation, upstream);
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    if (generation == generation_) --dialing_;
    if (!dialed) {
      if (generation == generation_) lastFailure_ = Clock::now();
    } else {
      keep = generation == generation_;
    }
  }
  if (!keep) co_return;
  bool v6 = dialed->socket.local_endpoint().address().is_v6();
  error_code ec;
  auto fd = dialed->socket.release(ec);  // off the home loop: a bare descriptor until a worker takes it
  if (ec) co_return;
  std::lock_guard lock(mu_);
  if (generation != generation_) {
    closeReleasedSocket(fd);
    co_return;
  }
  ready_.push_back(Ready{fd, v6, Clock::now(), std::move(dialed->tls)});
}

// Ready connections that grew old or that the upstream closed are replaced, and a pool that fell
// short (a failed connect) is topped up.
void StandbyPool::sweep() {
  auto now = Clock::now();
  std::deque<Ready> stale, candidates;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
    for (Ready& r : ready_) (now - r.made >= limits_.lifetime ? stale : candidates).push_back(std::move(r));
    ready_.clear();
  }
  // Checked outside the lock, as take does: one system call each. Meanwhile a take elsewhere finds
  // none ready; none is added (that happens on this loop), but a switch may empty the pool.
  std::deque<Ready> healthy;
  for (Ready& r : candidates) (broken(r) ? stale : healthy).push_back(std::move(r));
  {
    std::lock_guard lock(mu_);
    if (generation == generation_) {
      // Back in their order, oldest first.
      ready_.insert(ready_.begin(), std::make_move_iterator(healthy.begin()), std::make_move_iterator(healthy.end()));
    } else {
      // A switch came in between.
      stale.insert(stale.end(), std::make_move_iterator(healthy.begin()), std::make_move_iterator(healthy.end()));
    }
    // The demand of a burst long past is forgotten: the pool shrinks back to its base.
    size_t target = upstream_.empty() ? 0 : targetLocked(now);
    while (ready_.size() > target) {
      stale.push_back(std::move(ready_.front()));
      ready_.pop_front();
    }
    if (lastFailure_ && now - *lastFailure_ >= kFailureBackoff) lastFailure_.reset();
  }
  closeAll(stale);
  topUp();
}

void StandbyPool::armSweep() {
  if (sweepArmed_) return;
  {
    std::lock_guard lock(mu_);
    if (upstream_.empty()) return;
  }
  sweepArmed_ = true;
  sweepTimer_.expires_after(limits_.sweepEvery);
  sweepTimer_.async_wait([this](error_code ec) {
    sweepArmed_ = false;
    if (ec) return;
    sweep();
    armSweep();
  });
}

}  // namespace proxy
