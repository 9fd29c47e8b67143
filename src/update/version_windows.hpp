#pragma once
// The program's version, read from the version resource of its executable file and from nowhere
// else, afresh on every call.
#include <optional>
#include <string>

#include "executable/version_resource.hpp"

// The text when nothing usable can be read. A caller cannot tell it from a real 1.0.0.
inline constexpr const char* kFallbackVersion = "1.0.0";

// "major.minor.build" of the running executable, symbolic links resolved.
std::string getRunningAppVersion();

// "major.minor.build" of the executable at `path` (UTF-8): the product version, or the file
// version when all three product numbers are 0; kFallbackVersion when neither gives anything.
std::string getFileVersionInfo(const std::string& path);

// The fixed file information of the file's version resource, when it can be read.
std::optional<FixedFileInfo> readFixedFileInfo(const std::string& path);
