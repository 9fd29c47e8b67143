#pragma once
// The files that install a downloaded release once the program has ended: the PowerShell updater
// and its VBScript launcher (run by Windows Script Host on Windows), and the sh updater that does
// the same steps elsewhere.
#include <string>
#include <string_view>
#include <vector>

// What the updater works with, as plain paths; each script quotes them in its own way.
struct UpdaterValues {
  std::string tempLog;     // log file in the temporary directory
  std::string runLog;      // log file in the run directory
  long long pid = 0;       // the program that has to end first
  std::string download;    // the downloaded executable
  std::string executable;  // the executable it replaces
  std::string runDir;      // where the new executable is started
  bool operator==(const UpdaterValues&) const = default;
};

// A path as it goes between double quotes in the PowerShell script: backslashes doubled, and the
// characters PowerShell expands or ends the string at ($, backtick, the double quotes) escaped
// with a backtick, so a path can only ever be a path.
std::string powerShellQuoted(std::string_view path);

// The updater script text (UTF-8, LF line ends, without the byte order mark).
std::string updaterScript(const UpdaterValues& values);

// The two launcher lines, CR LF each, naming the script path as it is.
std::string updaterLauncher(const std::string& scriptPath);

// What the Windows layer writes and runs: the script file "corvane_update.ps1" (the byte order
// mark, then updaterScript) and the launcher "corvane_update.vbs" (updaterLauncher naming the
// script), then the launcher's command line.
struct WindowsUpdaterFiles {
  std::string script;
  std::string launcher;
};
WindowsUpdaterFiles windowsUpdaterFiles(const UpdaterValues& values, const std::string& scriptPath);
std::vector<std::string> windowsUpdaterCommand(const std::string& launcherPath);

// The sh updater: the same steps and log lines as the PowerShell script, for POSIX systems.
std::string shellUpdaterScript(const UpdaterValues& values);
