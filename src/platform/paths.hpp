#pragma once
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace platform {

// Full path of the running executable as the system reports it.
Result<std::filesystem::path> executablePath();

// The user's temporary directory.
std::filesystem::path tempDir();

// Third place where data files are looked up: $XDG_CONFIG_HOME/corvane (default ~/.config/corvane).
std::filesystem::path dataFileFolder();

// The program's own settings and state: $XDG_CONFIG_HOME/corvane (default ~/.config/corvane).
std::filesystem::path configFolder();

// Where the web view keeps its local storage between runs: $XDG_DATA_HOME/corvane (default
// ~/.local/share/corvane).
std::filesystem::path webDataDir();

// Looks a program name up on $PATH like a shell would; empty when not found.
std::string lookPath(const std::string& name);

// Whether the current user may replace `file`: by writing a new file into its folder, or by
// overwriting the file itself.
bool mayReplaceFile(const std::filesystem::path& file);

// Creates `dir` and its missing parents, each with the permission bits `mode` (less the umask).
Result<void> makeDirectories(const std::filesystem::path& dir, std::filesystem::perms mode);

// Creates `dir` (and its missing parents) readable by the current user only, or takes away the
// group's and others' access from an existing one. Fails when it is not a directory of the
// current user. A symbolic link to one is followed: the user may keep the folder elsewhere.
Result<void> makePrivateDirectory(const std::filesystem::path& dir);

// Succeeds when `dir` does not exist or is a real directory (not a symbolic link) of the current
// user. Under a temporary folder shared with other users, a directory with a predictable name may
// have been planted by one of them; it must then be neither used nor removed.
Result<void> checkOwnDirectory(const std::filesystem::path& dir);

}  // namespace platform
