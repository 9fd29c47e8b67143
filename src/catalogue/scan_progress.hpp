#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string_view>
#include <vector>

enum class ScanStage { none, lists, probing, geolocating };

// "lists", "probing", "geolocating", or "" when no scan runs.
std::string_view stageName(ScanStage stage);

// Where a scan is: `done` and `total` count probes, `found` the working candidates so far.
struct ScanProgress {
  bool running = false;
  ScanStage stage = ScanStage::none;
  size_t done = 0;
  size_t total = 0;
  size_t found = 0;
  bool operator==(const ScanProgress&) const = default;
};
// {"running": bool, "stage": text, "done": N, "total": N, "found": N}
void to_json(nlohmann::ordered_json& j, const ScanProgress& progress);

// One scan's progress and its stop, shared between the scan and whoever watches or stops it.
// The scan reports from its own thread; progress() and stop() may be called from any thread.
class ScanRun {
 public:
  // Called on the scan's thread after each change, with the new progress.
  using Listener = std::function<void(const ScanProgress&)>;
  explicit ScanRun(Listener onChange = {});

  void enter(ScanStage stage);
  void setTotal(size_t total);
  void probeFinished(bool found);

  ScanProgress progress() const;

  // Ends the scan early: its requests end at once and it returns what it found so far.
  void stop() { stop_.request_stop(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  template <class Change>
  void change(Change&& apply);

  const Listener onChange_;
  std::stop_source stop_;
  mutable std::mutex mu_;  // guards progress_
  ScanProgress progress_;
};

// The scans under way in one program: what the page's progress shows, and the stop for all.
class ScanBoard {
 public:
  // Registers a scan for as long as the ticket lives.
  class Ticket {
   public:
    Ticket(ScanBoard& board, std::shared_ptr<ScanRun> run);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ScanRun& run() { return *run_; }

   private:
    ScanBoard& board_;
    std::shared_ptr<ScanRun> run_;
  };

  Ticket start(ScanRun::Listener onChange = {});
  // The most recently started scan that still runs; not running when there is none.
  ScanProgress progress() const;
  // Stops every scan under way; whether there was one.
  bool stopAll();

 private:
  mutable std::mutex mu_;  // guards running_
  std::vector<std::shared_ptr<ScanRun>> running_;
};
