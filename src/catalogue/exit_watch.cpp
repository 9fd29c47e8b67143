/*
 * Watches the exit address that the local proxy's route leads to, on its own thread or through
 * direct calls to round, and holds the proxy when that address changes. Each round reads the route
 * and starts over if its generation moved. It skips the check when no browser traffic passed, then
 * asks an echo service through the proxy, finds the place only if it is not known, and hands the
 * result to saw. saw keeps accepted_, sighted_ and change_ under mu_: a different address must be
 * seen by two checks in a row before it becomes a waiting change, which confirm clears, as does a
 * return to the accepted exit. The generation is compared again after each unlocked network call,
 * so answers from a route that switched meanwhile are dropped.
 */
#include "catalogue/exit_watch.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "catalogue/catalogue_errors.hpp"
#include "catalogue/proxy_scan.hpp"
#include "common/http_client.hpp"
#include "common/report_escaped.hpp"
#include "common/text.hpp"

namespace {

// A dotted IPv4 address, or the characters of an IPv6 one: what an echo answer must be.
bool looksLikeAddress(std::string_view text) {
  // 45 characters is the longest text form of an IPv6 address (one with an IPv4 tail), so longer
  // text, or empty text, is rejected.
  if (text.empty() || text.size() > 45) return false;
  // Any colon takes the IPv6 path, which checks only the set of characters and not how the groups
  // are formed.
  if (text.find(':') != std::string_view::npos) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  }
  int parts = 0;
  for (size_t start = 0; start <= text.size(); ++parts) {
    size_t dot = std::min(text.find('.', start), text.size());
    std::string_view part = text.substr(start, dot - start);
    // The three-digit cap keeps stoi well inside int range.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    // Text such as "256" passes the digit check, so the range is checked here.
    if (std::stoi(std::string(part)) > 255) return false;
    start = dot + 1;
  }
  return parts == 4;
}

// This text goes with the proxy's 502 answers while it is held, and it names both addresses.
std::string reasonToHold(const ExitChange& change) {
  return "Corvane holds new requests: the exit address changed from " + change.before.address + " to " +
         change.after.address + "; confirm the new exit in Corvane's window to go on";
}

}  // namespace

Result<std::string> askExitAddress(std::string_view localProxyAddr, const Settings& settings, std::stop_token stop) {
  // The request goes through the local proxy, so the echo sees the route's exit. Redirects are not
  // followed and the body is capped at kEchoAnswerLimit.
  auto response = httpFetch({.url = settings.ipEchoUrl,
                             .proxy = "http://" + std::string(localProxyAddr),
                             .timeout = kCurrentIPTimeout,
                             .extraCaFile = settings.extraCaFile,
                             .followRedirects = false,
                             .maxBodyBytes = kEchoAnswerLimit},
                            stop);
  if (!response) return std::unexpected(response.error());
  // A non-200 status, a body read error or an oversized body each count as a failed check; only
  // the status goes into the detail.
  if (response->status != 200 || !response->bodyError.empty() || response->tooLarge) {
    return fail(CatalogueErrc::exitCheckFailed, "the echo service answered HTTP " + std::to_string(response->status));
  }
  std::string address(trimUnicodeSpace(response->body));
  if (!looksLikeAddress(address)) return fail(CatalogueErrc::answerUnreadable, "the echo answer is no address");
  // Lowercased so that the hex digits of an IPv6 address compare equal across checks in saw and
  // confirm.
  std::transform(address.begin(), address.end(), address.begin(), [](unsigned char c) { return std::tolower(c); });
  return address;
}

ExitWatch::ExitWatch(const Settings& settings, Geolocation& geo, ExitWatchRoute route, Timing timing)
    : settings_(settings), geo_(geo), route_(std::move(route)), timing_(timing) {}

// Stops and joins the thread before any member it uses is destroyed.
ExitWatch::~ExitWatch() { stop(); }

void ExitWatch::start() {
  // A second start while the thread runs is ignored; after stop the thread is no longer joinable,
  // so start launches a new one.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { runReportingEscapes("exit watch", [&] { run(stop); }); });
}

void ExitWatch::stop() {
  if (!thread_.joinable()) return;
  // The request wakes the sleep in run at once, because that wait takes the same stop token.
  thread_.request_stop();
  thread_.join();
}

void ExitWatch::run(std::stop_token stop) {
  for (;;) {
    std::chrono::milliseconds wait;
    {
      std::lock_guard lock(mu_);
      // With the default timing, a waiting sighting shortens the sleep from 60 s to 10 s.
      wait = sighted_ ? timing_.recheck : timing_.interval;
    }
    {
      std::unique_lock lock(sleepMu_);
      // The predicate is always false and nothing in this file notifies sleep_, so the wait ends
      // only by timeout or by a stop.
      sleep_.wait_for(lock, stop, wait, [] { return false; });
    }
    if (stop.stop_requested()) return;
    round(stop);
  }
}

void ExitWatch::follow(const RouteState& route) {
  if (route.generation == generation_) return;
  generation_ = route.generation;
  accepted_.reset();
  sighted_.reset();
  change_.reset();  // a hold ended with the route that had it
  // The traffic marks stay: requests sent since the last check, even just before the switch, mean
  // the browser is in use, and the new route's first exit is wanted soon.
}

void ExitWatch::round(std::stop_token stop) {
  RouteState route = route_.read();
  {
    std::lock_guard lock(mu_);
    follow(route);
    // With no local proxy, a direct route or a held route, nothing is asked; while the route is
    // held, the proxy would refuse the check too.
    if (route.localProxy.empty() || route.upstream.empty() || route.held) return;
    uint64_t own = own_.load();
    // Signed: the program's own requests may be noted before the local proxy has counted them.
    auto browserRequests = static_cast<int64_t>(route.requestsTaken - takenMark_) - static_cast<int64_t>(own - ownMark_);
    if (browserRequests <= 0) return;
    // Counted from here on, with this check as the program's own request.
    takenMark_ = route.requestsTaken;
    ownMark_ = own;
  }
  own_.fetch_add(1);
  // Asked without mu_ held, since the request can take up to kCurrentIPTimeout. A failed answer
  // returns before saw, so sighted_ is left as it was.
  auto address = askExitAddress(route.localProxy, settings_, stop);
  if (!address) return;
  // An answer tells about the route only when no switch came between the question and the answer.
  if (route_.read().generation != route.generation) return;

  std::optional<Place> known;
  {
    std::lock_guard lock(mu_);
    // Checked again under mu_, because another caller's follow may have reset the state meanwhile.
    if (generation_ != route.generation) return;
    if (accepted_ && accepted_->address == *address) known = accepted_->place;
    if (change_ && change_->after.address == *address) known = change_->after.place;
  }
  // An empty known place counts as unknown, so an earlier lookup that found nothing is tried
  // again; locate runs without mu_.
  Place place = known && *known != Place{} ? *known : locate(*address, stop);

  std::lock_guard lock(mu_);
  // Checked a third time, because locate also ran unlocked.
  if (generation_ != route.generation) return;
  saw({*address, place}, route.upstream);
}

void ExitWatch::saw(const ExitCheck& exit, const std::string& upstream) {
  auto fileFor = [&](const Place& place) {
    // An empty place is never filed for the upstream.
    if (place != Place{}) geo_.places.rememberProxy(upstream, place);
  };
  // The first exit seen on a route is accepted without asking the user.
  if (!accepted_) {
    accepted_ = exit;
    fileFor(exit.place);
    return;
  }
  // While a change waits, a check is compared with its new exit rather than the accepted one.
  ExitCheck& current = change_ ? change_->after : *accepted_;
  if (exit.address == current.address) {
    sighted_.reset();
    // The place is filled in here when the lookup at the first sighting came back empty.
    if (current.place == Place{}) current.place = exit.place;  // found late
    return;
  }
  // A first sighting, or an address other than the one last sighted, is only remembered; the next
  // round comes after the recheck delay.
  if (sighted_ != exit.address) {
    sighted_ = exit.address;
    return;
  }
  // The second check in a row that saw it.
  sighted_.reset();
  // With A accepted and a change to B waiting, two checks in a row that see A drop the change and
  // release any hold.
  if (exit.address == accepted_->address) {
    // Back on the exit the user accepted: nothing is left to confirm.
    if (change_ && change_->held) route_.release();
    change_.reset();
    fileFor(accepted_->place);
    return;
  }
  bool held = change_ && change_->held;
  // A new change always starts from accepted_, so a run of exits A, B, C shows the change as A to
  // C.
  change_ = ExitChange{*accepted_, exit, held};
  fileFor(exit.place);
  // A held change stays held for the newer address; hold returns false, holding nothing, once the
  // route has moved on.
  if (held) {
    // Still held, now for the newest address.
    change_->held = route_.hold(generation_, reasonToHold(*change_));
  } else {
    holdForChange();
  }
}

void ExitWatch::holdForChange() {
  // held records whether the proxy actually took the hold.
  if (blockOnChange_ && change_ && !change_->held) change_->held = route_.hold(generation_, reasonToHold(*change_));
}

Place ExitWatch::locate(const std::string& address, std::stop_token stop) {
  // fetchIPGeoBatch remembers places by address, so the result is read back from that memory, or
  // an empty place when nothing was found.
  std::vector<ProxyItem> one(1);
  one[0].IP = address;
  fetchIPGeoBatch(one, settings_, geo_, std::move(stop));
  return geo_.places.placeOfAddress(address).value_or(Place{});
}

// Atomic and taken without mu_.
void ExitWatch::noteOwnRequest() { own_.fetch_add(1); }

void ExitWatch::noteExit(uint64_t generation, const ExitCheck& exit) {
  RouteState route = route_.read();
  std::lock_guard lock(mu_);
  follow(route);
  // Fills accepted_ only when it is still empty and the check's generation is the current route's.
  if (generation == generation_ && !accepted_) accepted_ = exit;
}

ExitWatchView ExitWatch::view() {
  RouteState route = route_.read();
  std::lock_guard lock(mu_);
  follow(route);
  return {blockOnChange_, change_};
}

void ExitWatch::setBlockOnChange(bool block) {
  RouteState route = route_.read();
  std::lock_guard lock(mu_);
  follow(route);
  blockOnChange_ = block;
  if (block) {
    holdForChange();
  } else if (change_ && change_->held) {
    route_.release();
    change_->held = false;
  }
}

bool ExitWatch::confirm(const std::string& address) {
  RouteState route = route_.read();
  std::lock_guard lock(mu_);
  follow(route);
  // Only the exact text the check stored, which is lowercased, confirms the change.
  if (!change_ || change_->after.address != address) return false;
  accepted_ = change_->after;
  if (change_->held) route_.release();
  change_.reset();
  sighted_.reset();
  return true;
}
