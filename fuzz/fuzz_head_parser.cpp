// HTTP heads as the local proxy reads them, requests and responses, fed in two pieces; then the
// relay's body delimiting on what follows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "local_proxy/proxy_message.hpp"

namespace {

template <bool isRequest>
void feed(std::string_view data, size_t split) {
  proxy::HeadParser<isRequest> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(boost::none);
  parser.eager(true);
  std::string_view pieces[] = {data.substr(0, split), data.substr(split)};
  std::string pending;
  for (std::string_view piece : pieces) {
    pending.append(piece);
    for (;;) {
      boost::system::error_code ec;
      size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more || ec || used == 0 || parser.is_done()) break;
    }
    if (parser.is_done()) break;
  }
  if (!parser.is_header_done()) return;
  // Every accessor reads inside the parser's own text.
  size_t total = parser.methodString().size() + parser.target().size() + parser.reason().size();
  for (size_t i = 0; i < parser.fieldCount(); ++i) {
    auto field = parser.fieldAt(i);
    total += field.nameString.size() + field.value.size();
  }
  total += parser.field(boost::beast::http::field::host).size();
  if (total > data.size() * 2 + 64) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  size_t split = data.empty() ? 0 : bytes[0] % (data.size() + 1);
  feed<true>(data, split);
  feed<false>(data, split);
  return 0;
}
