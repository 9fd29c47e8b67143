#include "update/updater_launch.hpp"

#include "platform/fresh_file.hpp"
#include "platform/process.hpp"
#include "update/update_errors.hpp"

Result<void> startUpdater(const UpdateInstall& install) {
  auto script = install.tempDir / "corvane_update.sh";
  if (auto written = platform::writeFreshFile(script, shellUpdaterScript(install.values), 0644); !written) {
    return fail(UpdateErrc::updaterWriteFailed, written.error().detail);
  }
  // A session of its own and no terminal: the updater outlives the program that starts it.
  auto started = platform::Process::start("/bin/sh", {script.string()});
  if (!started) return fail(UpdateErrc::updaterStartFailed, started.error().detail);
  return {};
}
