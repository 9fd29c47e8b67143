#pragma once
// Name resolution on a worker's event loop with c-ares: lookups run side by side, so a name whose
// server never answers holds up no other client of the worker, and a lookup ends with the dial's
// time-out instead of blocking a resolver thread.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "local_proxy/net.hpp"

struct ares_channeldata;

namespace proxy {

class NameResolver {
 public:
  explicit NameResolver(asio::io_context& io);
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // The addresses of `host` (the hosts file first, then DNS), in the order to try them, or the
  // failure. A lookup still unanswered at `until`, or when `cancel` is emitted, is abandoned with
  // ProxyErrc::connectTimedOut. Runs on the event loop given to the constructor.
  task<Result<std::vector<asio::ip::address>>> resolve(std::string host, std::chrono::steady_clock::time_point until,
                                                       asio::cancellation_slot cancel = {});

 private:
  class Channel;
  // What the system's resolver files looked like when a channel read them.
  struct FileStamp {
    bool operator==(const FileStamp&) const = default;
    int error = 0;
    unsigned long long device = 0, inode = 0;
    long long size = 0, modifiedNs = 0, changedNs = 0;
  };
  static std::vector<FileStamp> stampSystemFiles();
  // Starts a new channel when the files changed since the current one read them; looked at no
  // more than once a second.
  void followSystemFiles();
  void channelFinishedLookup(Channel* channel);
  void dropIdleRetiredChannels();

  asio::io_context& io_;
  std::unique_ptr<Channel> current_;
  std::vector<FileStamp> currentFiles_;
  std::chrono::steady_clock::time_point filesCheckedAt_;
  // Channels replaced after a change of the files, kept until their lookups have ended.
  std::vector<std::unique_ptr<Channel>> retired_;
};

}  // namespace proxy
