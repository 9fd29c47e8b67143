#pragma once
// Handing a verified download to the updater, which installs it once the program has ended.
#include <filesystem>

#include "common/error.hpp"
#include "update/update_scripts.hpp"

struct UpdateInstall {
  UpdaterValues values;           // the verified download, the executable it replaces, logs, PID
  std::filesystem::path tempDir;  // where the updater's own files go
};

// Installs the verified download over the executable once this process has ended: writes this
// system's updater and starts it detached, without waiting for it. The updater waits for the
// process `values.pid`, replaces `values.executable` with `values.download`, logs to both log
// files and starts the new executable in `values.runDir`.
//
// On Windows: "corvane_update.ps1" and "corvane_update.vbs" (windowsUpdaterFiles) in the
// temporary directory, run by windowsUpdaterCommand. Elsewhere: the sh updater
// (shellUpdaterScript) as "corvane_update.sh" in the temporary directory, run by /bin/sh.
// Fails with UpdateErrc::updaterWriteFailed or UpdateErrc::updaterStartFailed.
Result<void> startUpdater(const UpdateInstall& install);
