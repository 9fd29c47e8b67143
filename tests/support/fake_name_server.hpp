#pragma once
// A DNS server over UDP for tests in a network namespace of their own: every name has one IPv4
// address (and no IPv6 one); answers for chosen names can be held back and let go later.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network_namespace.hpp"

namespace testing_support {

class FakeNameServer {
 public:
  // Listens on `address` port 53 and answers every A query with `answer`. Throws when it cannot.
  FakeNameServer(const std::string& address, const std::string& answer);
  ~FakeNameServer();
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  // Queries for `name` go unanswered until release().
  void hold(const std::string& name);
  void release();
  // Queries received so far, of any type, for `name` (lower case, no final dot).
  size_t queriesFor(const std::string& name) const;
  size_t queries() const { return queries_.load(); }

 private:
  struct Query {
    std::vector<uint8_t> packet;
    std::vector<uint8_t> from;  // the sender's sockaddr
  };
  void serve();
  void answer(const Query& query);

  OwnedFd socket_;
  OwnedFd wake_;  // an eventfd: written to stop the server
  uint8_t answer_[4] = {};
  std::atomic<size_t> queries_{0};
  mutable std::mutex mu_;
  std::multiset<std::string> names_;
  std::set<std::string> holding_;
  std::vector<Query> held_;
  std::thread thread_;
};

}  // namespace testing_support
