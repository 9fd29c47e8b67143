// Windows has no splice(2): the pool never lends a pipe, so every copy takes the worker's buffer.
#include "local_proxy/proxy_copy.hpp"

namespace proxy {

PipePool::~PipePool() = default;

std::optional<PipePool::Pipe> PipePool::acquire() { return std::nullopt; }

void PipePool::release(Pipe) {}

void PipePool::trim(size_t) {}

void PipePool::destroy(Pipe) {}

task<Spliced> spliceAvailable(tcp::socket&, tcp::socket&, size_t, int, PipePool&) {
  co_return Spliced{.end = Spliced::unsupported};
}

}  // namespace proxy
