#include "update/updater_launch.hpp"

#include "platform/fresh_file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "update/update_errors.hpp"

namespace {

std::string utf8(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

Result<void> startUpdater(const UpdateInstall& install) {
  auto scriptPath = install.tempDir / "corvane_update.ps1";
  auto launcherPath = install.tempDir / "corvane_update.vbs";
  auto files = windowsUpdaterFiles(install.values, utf8(scriptPath));
  if (auto written = platform::writeFreshFile(scriptPath, files.script, 0644); !written) {
    return fail(UpdateErrc::updaterWriteFailed, written.error().detail);
  }
  if (auto written = platform::writeFreshFile(launcherPath, files.launcher, 0644); !written) {
    return fail(UpdateErrc::launcherWriteFailed, written.error().detail);
  }
  // wscript.exe is found on the search path; the launcher starts PowerShell hidden and returns.
  auto command = windowsUpdaterCommand(utf8(launcherPath));
  std::string program = platform::lookPath(command.front());
  if (program.empty()) return fail(UpdateErrc::updaterStartFailed, command.front() + " not found on the search path");
  command.erase(command.begin());
  auto started = platform::Process::start(program, command);
  if (!started) return fail(UpdateErrc::updaterStartFailed, started.error().detail);
  return {};
}
