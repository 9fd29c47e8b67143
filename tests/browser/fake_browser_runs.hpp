#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"

namespace testing_support {

// What one start of the fake browser (fake_browser.cpp) recorded.
struct FakeBrowserRun {
  pid_t pid = 0;
  pid_t sid = 0;
  std::string cwd;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"
  std::map<std::string, std::string> fds;

  // Every value the environment holds for `name` (more than one would be a fault).
  std::vector<std::string> envValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& entry : env) {
      if (entry.starts_with(name + "=")) values.push_back(entry.substr(name.size() + 1));
    }
    return values;
  }
};

// The fake browser's records for the life of this object: it points CORVANE_FAKE_BROWSER_DIR at
// a fresh folder, and hands out each start's record once.
class FakeBrowserRuns {
 public:
  // The record of the next fake browser that starts, once it has written it.
  std::optional<FakeBrowserRun> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        if (entry.path().extension() != ".json" || !seen_.insert(entry.path()).second) continue;
        auto j = nlohmann::json::parse(readFile(entry.path()));
        return FakeBrowserRun{j["pid"], j["sid"], j["cwd"], j["args"], j["env"], j["fds"]};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Where that fake browser's record is, until it is ended.
  std::filesystem::path recordOf(const FakeBrowserRun& run) const {
    return dir_ / (std::to_string(run.pid) + ".json");
  }

  // Ends that fake browser: it exits once its record is gone.
  void end(const FakeBrowserRun& run) {
    std::error_code ec;
    std::filesystem::remove(dir_ / (std::to_string(run.pid) + ".json"), ec);
  }

 private:
  TempDir dir_;
  ScopedEnv env_{"CORVANE_FAKE_BROWSER_DIR", dir_.path().string()};
  std::set<std::filesystem::path> seen_;
};

}  // namespace testing_support
