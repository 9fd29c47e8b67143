#pragma once
// Gives the allocator's free pages back to the system after a burst of load.

// Safe from any thread. With jemalloc (when the program is linked with it) every arena's unused
// pages are purged; with glibc's malloc, malloc_trim.
void releaseFreeMemory();
