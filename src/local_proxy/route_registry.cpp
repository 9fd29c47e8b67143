#include "local_proxy/route_registry.hpp"

#include <sys/socket.h>

namespace proxy {

size_t RouteRegistry::cutOlderThan(uint64_t current) {
  size_t cut = 0;
  for (Entry& entry : entries_) {
    if (entry.generation == Entry::kNoRequestYet || entry.generation >= current) continue;
    for (tcp::socket* s : {entry.client, entry.outbound}) {
      if (s && s->is_open()) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    // Counted once: a second switch before the connection has ended does not cut it again.
    entry.generation = current;
    ++cut;
  }
  return cut;
}

}  // namespace proxy
