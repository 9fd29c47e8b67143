#include "common/memory_release.hpp"

#include <malloc.h>

#include <cstddef>

// Defined only when the program is linked with jemalloc; the library itself stays free of it, so
// sanitizer builds and tests keep glibc's malloc.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

void releaseFreeMemory() {
  if (mallctl != nullptr) {
    // The calling thread's cache first, so what it holds is free in its arena; 4096 is
    // MALLCTL_ARENAS_ALL.
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}
