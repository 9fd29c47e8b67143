#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace platform {

// Reads a regular file whole. A missing file, a directory or a denied read is an error.
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Replaces `path` with `content` so that a reader sees the old file or the new one, never a mix:
// a temporary file beside it is written, flushed and renamed over it. The new file has
// permission `mode` (where the platform has modes).
Result<void> replaceFile(const std::filesystem::path& path, std::string_view content, unsigned mode);

// Removes the temporary files that replaceFile calls for `path` left beside it when they were
// killed midway. Only for callers that know no replaceFile of `path` is running.
void removeStaleTemporaries(const std::filesystem::path& path);

}  // namespace platform
