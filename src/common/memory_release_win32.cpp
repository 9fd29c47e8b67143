// The C runtime's heap gives its free pages back to the system when compacted.
#include <malloc.h>
#include <windows.h>

#include "common/memory_release.hpp"

void releaseFreeMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}
