/*
 * A thread polls a UDP socket on port 53 together with an eventfd, and the destructor writes to
 * the eventfd to end that thread. Each well-formed query has its lower-cased name counted under
 * the mutex. It is then either answered at once or, when its name is being held, stored with its
 * sender's address. release() clears every hold and answers the stored queries from the caller's
 * thread over the same socket. Each answer echoes the question and carries the configured IPv4
 * address only for type A.
 */
#include "fake_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace testing_support {
namespace {

// A DNS message starts with a fixed 12-byte header, and the question follows it.
constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTypeA = 1;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The question's name (lower case) and where the question ends, or nothing for a malformed one.
std::optional<std::pair<std::string, size_t>> readQuestion(const std::vector<uint8_t>& p) {
  // Reads length-prefixed labels up to the zero root byte. For example, 3 'a' 'b' 'c' 3 'c' 'o'
  // 'm' 0 yields "abc.com". A length above 63, which includes a compression pointer, or a label
  // running past the packet rejects the question.
  std::string name;
  size_t at = kHeaderSize;
  while (at < p.size() && p[at] != 0) {
    size_t length = p[at++];
    if (length > 63 || at + length > p.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < length; ++i) name += static_cast<char>(std::tolower(p[at + i]));
    at += length;
  }
  // Five bytes must remain: the root byte, two for the type and two for the class. The returned
  // offset is just past the class.
  if (at + 5 > p.size()) return std::nullopt;
  return std::pair{name, at + 5};  // the root label, type and class
}

}  // namespace

FakeNameServer::FakeNameServer(const std::string& address, const std::string& answer) {
  // The answer address is parsed first, so a bad one throws before any socket exists.
  if (::inet_pton(AF_INET, answer.c_str(), answer_) != 1) throw std::invalid_argument("answer " + answer);
  socket_ = OwnedFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_.get() < 0) fail("socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) throw std::invalid_argument("address " + address);
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fail("bind " + address + ":53");
  // The eventfd must exist before the thread starts, because serve() polls it from its first call.
  wake_ = OwnedFd(::eventfd(0, EFD_CLOEXEC));
  if (wake_.get() < 0) fail("eventfd");
  thread_ = std::thread([this] { serve(); });
}

// The write wakes poll() in serve(), which then returns, so join() can finish.
FakeNameServer::~FakeNameServer() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void FakeNameServer::hold(const std::string& name) {
  std::lock_guard lock(mu_);
  holding_.insert(name);
}

// The held queries are swapped out under the lock but answered outside it, so serve() keeps
// receiving meanwhile. Every hold is dropped, not just one.
void FakeNameServer::release() {
  std::vector<Query> held;
  {
    std::lock_guard lock(mu_);
    holding_.clear();
    held.swap(held_);
  }
  for (const Query& q : held) answer(q);
}

size_t FakeNameServer::queriesFor(const std::string& name) const {
  std::lock_guard lock(mu_);
  // names_ is a multiset, so each query adds one; two queries for "a.test" give 2.
  return names_.count(name);
}

void FakeNameServer::serve() {
  pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  // A signal interrupting poll() is retried; any other poll() error ends the thread.
  while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
    // A stop request wins over datagrams still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Query q;
    q.packet.resize(1500);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(socket_.get(), q.packet.data(), q.packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Datagrams shorter than a header are dropped without being counted.
    if (n < static_cast<ssize_t>(kHeaderSize)) continue;
    q.packet.resize(static_cast<size_t>(n));
    auto* fromBytes = reinterpret_cast<const uint8_t*>(&from);
    // The raw sockaddr bytes are kept so the reply, possibly sent later by release(), reaches the
    // same sender.
    q.from.assign(fromBytes, fromBytes + fromLength);
    auto question = readQuestion(q.packet);
    if (!question) continue;
    ++queries_;
    {
      std::lock_guard lock(mu_);
      names_.insert(question->first);
      if (holding_.count(question->first)) {
        held_.push_back(std::move(q));
        continue;
      }
    }
    answer(q);
  }
}

// The question back with one A record for an A query, no record for any other type.
void FakeNameServer::answer(const Query& query) {
  // The reply copies the header and question only; anything after the question, such as an EDNS
  // record, is cut off.
  auto question = readQuestion(query.packet);
  const std::vector<uint8_t>& p = query.packet;
  std::vector<uint8_t> reply(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(question->second));
  // The type sits four and three bytes before the question's end, ahead of the two class bytes.
  uint16_t type = static_cast<uint16_t>(p[question->second - 4] << 8 | p[question->second - 3]);
  bool withAnswer = type == kTypeA;
  reply[2] = 0x81;  // a response, recursion desired
  reply[3] = 0x80;  // recursion available, no error
  // One question, and one answer only for type A.
  reply[4] = 0, reply[5] = 1;
  reply[6] = 0, reply[7] = withAnswer ? 1 : 0;
  // The authority and additional counts are zeroed to match the truncated reply.
  for (size_t i = 8; i < kHeaderSize; ++i) reply[i] = 0;
  if (withAnswer) {
    // 0xc0 0x0c is a compression pointer to offset 12, where the question's name starts.
    const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};  // the question's name, A, IN, 60 s
    reply.insert(reply.end(), std::begin(record), std::end(record));
    reply.insert(reply.end(), std::begin(answer_), std::end(answer_));
  }
  ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(query.from.data()),
           static_cast<socklen_t>(query.from.size()));
}

}  // namespace testing_support
