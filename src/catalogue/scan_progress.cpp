/*
 * Tracks scan progress across threads: each ScanRun keeps a mutex-guarded ScanProgress that the
 * scan updates through enter, setTotal and probeFinished, each change then sent to the listener.
 * ScanBoard lists the runs whose Tickets are alive, shows the most recently started one's progress
 * and can stop them all.
 */
#include "catalogue/scan_progress.hpp"

#include <algorithm>

std::string_view stageName(ScanStage stage) {
  switch (stage) {
    case ScanStage::none: return "";
    case ScanStage::lists: return "lists";
    case ScanStage::probing: return "probing";
    case ScanStage::geolocating: return "geolocating";
  }
  // Reached only for a value outside the enum's named stages.
  return "";
}

void to_json(nlohmann::ordered_json& j, const ScanProgress& p) {
  j = nlohmann::ordered_json{
      {"running", p.running}, {"stage", stageName(p.stage)}, {"done", p.done}, {"total", p.total}, {"found", p.found}};
}

ScanRun::ScanRun(Listener onChange) : onChange_(std::move(onChange)) {}

template <class Change>
void ScanRun::change(Change&& apply) {
  ScanProgress now;
  {
    std::lock_guard lock(mu_);
    apply(progress_);
    now = progress_;
  }
  // The listener gets a copy taken under the lock but is called after the lock is released, so it
  // may call progress() without deadlocking on mu_.
  if (onChange_) onChange_(now);
}

void ScanRun::enter(ScanStage stage) {
  change([&](ScanProgress& p) {
    p.running = true;
    p.stage = stage;
  });
}

void ScanRun::setTotal(size_t total) {
  change([&](ScanProgress& p) { p.total = total; });
}

void ScanRun::probeFinished(bool found) {
  change([&](ScanProgress& p) {
    ++p.done;
    if (found) ++p.found;
  });
}

ScanProgress ScanRun::progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

ScanBoard::Ticket::Ticket(ScanBoard& board, std::shared_ptr<ScanRun> run) : board_(board), run_(std::move(run)) {
  std::lock_guard lock(board_.mu_);
  board_.running_.push_back(run_);
}

ScanBoard::Ticket::~Ticket() {
  std::lock_guard lock(board_.mu_);
  std::erase(board_.running_, run_);
}

ScanBoard::Ticket ScanBoard::start(ScanRun::Listener onChange) {
  return Ticket(*this, std::make_shared<ScanRun>(std::move(onChange)));
}

ScanProgress ScanBoard::progress() const {
  std::shared_ptr<ScanRun> latest;
  {
    std::lock_guard lock(mu_);
    // With no ticket alive the default ScanProgress is returned: not running, stage none, all
    // counts zero.
    if (running_.empty()) return {};
    latest = running_.back();
  }
  ScanProgress p = latest->progress();
  p.running = true;  // registered and not yet returned: still running, whatever its stage says
  return p;
}

bool ScanBoard::stopAll() {
  std::lock_guard lock(mu_);
  // Stops are requested under the board's lock, so no ticket can unregister its run while the loop
  // walks the list.
  for (const auto& run : running_) run->stop();
  return !running_.empty();
}
