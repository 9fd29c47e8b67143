#pragma once
#include <cstdint>
#include <filesystem>

#include "common/error.hpp"

// The local proxy's port of the previous run, kept in the config folder: the proxy asks for it
// again at the next start, so a browser left open across a restart keeps its proxy.

// The kept port, or 0 when none is kept (or what is kept is not a port).
uint16_t loadKeptPort(const std::filesystem::path& configFolder);

// Keeps `port` in `configFolder` (made private first), replaced atomically, readable by the user only.
Result<void> keepPort(const std::filesystem::path& configFolder, uint16_t port);
