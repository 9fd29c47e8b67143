#pragma once
// Checks on a downloaded release before it may replace the program: the program runs what it
// downloads.
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

// The file is a whole executable for this platform whose version resource can be read.
Result<void> checkUpdateExecutable(const std::filesystem::path& file, std::string_view bytes);

// `signature` (64 raw bytes, or their Base64 text) is a valid Ed25519 signature of `data` by
// `publicKey` (a PEM public key, or the Base64 text of the raw 32 bytes).
Result<void> verifyUpdateSignature(std::string_view data, std::string_view signature, std::string_view publicKey);
