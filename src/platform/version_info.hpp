#pragma once
// The system's version-information calls: on Windows those of version.dll (loaded once, on first
// use, safe against two first calls at once); elsewhere a reader of our own with the same
// contract, which finds the version resource in PE files and in our own ELF executables.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform {

// GetFileVersionInfoSizeW: bytes needed for the file's version resource; 0 when the file is
// missing, unreadable or has none.
uint32_t fileVersionInfoSize(const std::filesystem::path& file);

// GetFileVersionInfoW: copies the version resource (at most `size` bytes) into `data`.
bool fileVersionInfo(const std::filesystem::path& file, uint32_t size, void* data);

// VerQueryValueW on a block filled by fileVersionInfo. For "\" the value is the whole fixed file
// information record. `blockSize` bounds every read, which the Windows call cannot do.
bool verQueryValue(const void* block, uint32_t blockSize, std::string_view subBlock, const void** value,
                   uint32_t* length);

}  // namespace platform
