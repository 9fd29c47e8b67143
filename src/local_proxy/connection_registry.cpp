#include "local_proxy/connection_registry.hpp"

#include <vector>

#include "local_proxy/route_guard.hpp"

namespace proxy {

size_t ConnectionRegistry::cutOlderThan(uint64_t current) {
  // The clients' ends first: each shutdown(2) also runs the peer's side of the loopback connection,
  // so cutting outbound connections in between would double the time until the last client knows.
  std::vector<tcp::socket*> outbound;
  std::vector<RouteGuard*> underWay;
  size_t cut = 0;
  for (Entry& entry : entries_) {
    if (entry.generation == Entry::kNoRequestYet || entry.generation >= current) continue;
    error_code ignored;
    if (entry.client && entry.client->is_open()) entry.client->shutdown(tcp::socket::shutdown_both, ignored);
    if (entry.outbound && entry.outbound->is_open()) outbound.push_back(entry.outbound);
    if (entry.guard) underWay.push_back(entry.guard);
    // Counted once: a second switch before the connection has ended does not cut it again.
    entry.generation = current;
    ++cut;
  }
  // Nothing has run in between (no handler runs inside shutdown(2)), so these are still the same
  // sockets and guards; a guard's cut only shuts sockets down and queues the cancelled wait.
  for (tcp::socket* socket : outbound) {
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
  for (RouteGuard* guard : underWay) guard->cut();
  return cut;
}

}  // namespace proxy
