#pragma once
// The least a forwarding proxy can do for this benchmark's traffic, as a yardstick: read a request
// head, open one new outbound connection per request, copy bytes. Blocking sockets, one thread per
// client connection (waiting in accept(2) beforehand) and one more per tunnel; no HTTP beyond what the benchmark sends
// (CONNECT, or a GET with an absolute http URL answered with Content-Length), no time-outs, no
// error replies beyond a bare 502.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace minimal_relay {

inline void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t m = ::write(fd, data, n);
    if (m <= 0) return false;
    data += m;
    n -= static_cast<size_t>(m);
  }
  return true;
}

// A detached thread with a small stack, so thousands of idle tunnels stay cheap.
inline void spawnThread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* fn = new std::function<void()>(std::move(body));
  pthread_t thread;
  if (pthread_create(&thread, &attr, [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      }, fn) != 0) {
    delete fn;
  }
  pthread_attr_destroy(&attr);
}

// "host:port" with an IPv4 literal host; -1 when it cannot connect.
inline int dial(std::string_view hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(std::string(hostPort.substr(colon + 1)).c_str())));
  if (::inet_pton(AF_INET, std::string(hostPort.substr(0, colon)).c_str(), &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

// Reads from `fd` into `buffer` until it holds a head ending in an empty line; returns the head's
// length, or 0 at the end of the connection.
inline size_t readHead(int fd, std::string& buffer) {
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) return end + 4;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Copies `src` to `dst` until either fails: a buffer while pieces are small, a pipe and splice(2)
// once a read fills the buffer.
inline void pump(int src, int dst) {
  constexpr size_t kBuffer = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  int pipeFds[2] = {-1, -1};
  for (;;) {
    if (pipeFds[0] < 0) {
      ssize_t n = ::read(src, buffer.get(), kBuffer);
      if (n <= 0 || !writeAll(dst, buffer.get(), static_cast<size_t>(n))) break;
      if (static_cast<size_t>(n) == kBuffer && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
        ::fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
      }
      continue;
    }
    ssize_t n = ::splice(src, nullptr, pipeFds[1], nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n <= 0) break;
    while (n > 0) {
      ssize_t m = ::splice(pipeFds[0], nullptr, dst, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m <= 0) break;
      n -= m;
    }
    if (n > 0) break;
  }
  if (pipeFds[0] >= 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
}

// Both sockets of a tunnel, closed once both directions are done.
struct Pair {
  int a, b;
  std::atomic<int> left{2};
  void done() {
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
    if (--left == 0) {
      ::close(a);
      ::close(b);
      delete this;
    }
  }
};

inline void tunnel(int client, int outbound, std::string early) {
  if (!early.empty() && !writeAll(outbound, early.data(), early.size())) {
    ::close(outbound);
    ::close(client);
    return;
  }
  auto* pair = new Pair{client, outbound};
  spawnThread([pair] {
    pump(pair->b, pair->a);
    pair->done();
  });
  pump(pair->a, pair->b);
  pair->done();
}

inline size_t contentLength(std::string_view head) {
  for (std::string_view name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    size_t at = head.find(name);
    if (at != std::string_view::npos) return std::strtoul(head.data() + at + name.size(), nullptr, 10);
  }
  return 0;
}

// One request: a new outbound connection, the head in origin form, the response relayed by its
// Content-Length. Returns whether the client connection carries on.
inline bool forward(int client, std::string_view head) {
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!target.starts_with("http://")) return false;
  target.remove_prefix(7);
  size_t slash = target.find('/');
  int out = dial(target.substr(0, slash));
  if (out < 0) return false;
  std::string request = std::string(head.substr(0, sp1 + 1)) + std::string(target.substr(slash)) +
                        std::string(head.substr(sp2));
  std::string reply;
  size_t replyHead = 0;
  bool ok = writeAll(out, request.data(), request.size()) && (replyHead = readHead(out, reply)) > 0 &&
            writeAll(client, reply.data(), reply.size());
  if (ok) {
    size_t left = contentLength(std::string_view(reply).substr(0, replyHead)) - (reply.size() - replyHead);
    char chunk[64 * 1024];
    while (ok && left > 0) {
      ssize_t n = ::read(out, chunk, std::min(left, sizeof chunk));
      ok = n > 0 && writeAll(client, chunk, static_cast<size_t>(n));
      left -= ok ? static_cast<size_t>(n) : 0;
    }
  }
  ::close(out);
  return ok && head.find("\r\nConnection: close\r\n") == std::string_view::npos;
}

// Threads waiting in accept(2); a thread that takes a connection makes sure others still wait, once
// it has answered the first request, so no thread is created while a client waits.
inline std::atomic<int> idleAcceptors{0};

inline void acceptLoop(int listener);

inline void replenish(int listener) {
  if (idleAcceptors.load() < 2) {
    ++idleAcceptors;
    spawnThread([listener] { acceptLoop(listener); });
  }
}

inline void serveClient(int listener, int client) {
  std::string buffer;
  for (bool first = true;; first = false) {
    size_t headLength = readHead(client, buffer);
    if (headLength == 0) break;
    std::string head = buffer.substr(0, headLength);
    buffer.erase(0, headLength);
    if (head.starts_with("CONNECT ")) {
      std::string_view target(head);
      target = target.substr(8, target.find(' ', 8) - 8);
      int out = dial(target);
      constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
      if (out < 0) {
        constexpr std::string_view kFailed = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        writeAll(client, kFailed.data(), kFailed.size());
        break;
      }
      writeAll(client, kEstablished.data(), kEstablished.size());
      replenish(listener);
      return tunnel(client, out, std::move(buffer));
    }
    bool more = forward(client, head);
    if (first) replenish(listener);
    if (!more) break;
  }
  ::close(client);
}

inline void acceptLoop(int listener) {
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    --idleAcceptors;
    noDelay(client);
    serveClient(listener, client);
    ++idleAcceptors;
  }
}

// Listens on 127.0.0.1 at a port of the system's choosing, prints "127.0.0.1:PORT" and serves
// until the process is killed.
inline int run() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 1;
  }
  for (int i = 0; i < 4; ++i) {
    ++idleAcceptors;
    spawnThread([listener] { acceptLoop(listener); });
  }
  std::printf("127.0.0.1:%u\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace minimal_relay
