#include "platform/updater.hpp"

#include "platform/fresh_file.hpp"
#include "platform/process.hpp"

namespace platform {

Result<void> startUpdater(const UpdaterLaunch& launch) {
  auto script = launch.tempDir / "corvane_update.sh";
  if (auto written = writeFreshFile(script, shellUpdaterScript(launch.values), 0644); !written) return written;
  // A session of its own and no terminal: the updater outlives the program that starts it.
  auto started = Process::start("/bin/sh", {script.string()});
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace platform
