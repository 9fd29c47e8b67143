// SOCKS replies as an upstream may send them, byte by byte: the first input byte picks the reader
// (method choice with and without credentials, RFC 1929's answer, the CONNECT reply, SOCKS4's),
// the rest is the reply. Each prefix is read on its own; what the readers say must agree: a
// failure stays the same failure as bytes are added, a reply once whole keeps its length, and
// "N more bytes" means nothing but a failure can be said before they are there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "local_proxy/socks_client.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

struct Verdict {
  std::error_code code;
  size_t needMore = 0;
  size_t consumed = 0;
};

template <class R>
Verdict verdictOf(const Result<R>& r) {
  if (!r) {
    check(!r.error().detail.empty() && r.error().code);
    return {r.error().code, 0, 0};
  }
  if constexpr (std::is_same_v<R, socks::Progress>) {
    return {{}, r->needMore, r->consumed};
  } else {
    return {{}, r->progress.needMore, r->progress.consumed};
  }
}

Verdict read(uint8_t reader, std::string_view bytes) {
  switch (reader % 5) {
    case 0: return verdictOf(socks::readMethodReply(bytes, false));
    case 1: return verdictOf(socks::readMethodReply(bytes, true));
    case 2: return verdictOf(socks::readPasswordReply(bytes));
    case 3: {
      auto reply = socks::readConnectReply(bytes);
      if (reply && reply->progress.done()) {
        check(reply->progress.consumed <= bytes.size());
        if (bytes[3] == 3) check(reply->boundHost == bytes.substr(5, static_cast<uint8_t>(bytes[4])));
      }
      return verdictOf(reply);
    }
    default: return verdictOf(socks::readSocks4Reply(bytes));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 600) return 0;
  uint8_t reader = data[0];
  std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<Verdict> verdicts;
  for (size_t k = 0; k <= reply.size(); ++k) verdicts.push_back(read(reader, reply.substr(0, k)));
  for (size_t k = 0; k < verdicts.size(); ++k) {
    const Verdict& v = verdicts[k];
    for (size_t later = k + 1; later < verdicts.size(); ++later) {
      const Verdict& w = verdicts[later];
      if (v.code) check(w.code == v.code);
      if (!v.code && v.needMore == 0) check(!w.code && w.needMore == 0 && w.consumed == v.consumed);
      // Only a failure may show before the bytes asked for are there.
      if (!v.code && v.needMore > 0 && later < k + v.needMore) {
        check(w.code || w.needMore == v.needMore - (later - k));
      }
    }
    if (!v.code && v.needMore == 0) {
      check(v.consumed <= k);
      check(verdicts[v.consumed].needMore == 0 && !verdicts[v.consumed].code);
    }
  }
  return 0;
}
