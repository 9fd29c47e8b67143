/*
 * Serves each accepted connection on its own FakeTcpServer thread: serve reads the first byte,
 * appends a log entry for it under the mutex and hands that entry's index to the SOCKS5 or SOCKS4
 * path. Each path fills its entry in step by step as the handshake goes on. At each stage it
 * checks the configured misbehaviour before answering normally. A granted CONNECT is dialled on
 * loopback through reach and then relayed both ways until either side ends. RealSocksServer runs
 * the external program at kProgram as a child process, polls until its port accepts connections
 * and sends it SIGTERM when destroyed.
 */
#include "fake_socks_server.hpp"

#include <signal.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace asio = boost::asio;
using What = SocksMisbehaviour::What;

namespace {

// Exactly `n` bytes; throws when the client ends first (the handler then ends quietly).
std::string readExactly(tcp::socket& socket, size_t n) {
  std::string bytes(n, '\0');
  // asio::read fills the whole buffer or throws; with n = 0 it returns at once with an empty
  // string, so a SOCKS5 greeting that offers no methods reads nothing more.
  asio::read(socket, asio::buffer(bytes));
  return bytes;
}

uint8_t readByte(tcp::socket& socket) { return static_cast<uint8_t>(readExactly(socket, 1)[0]); }

uint16_t readPort(tcp::socket& socket) {
  std::string b = readExactly(socket, 2);
  // Network byte order, high byte first: bytes 0x1F 0x90 give 8080. Each char goes through uint8_t
  // first, so bytes above 127 do not sign-extend into the high bits.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]));
}

// Bytes up to a NUL, which is consumed.
std::string readUntilNul(tcp::socket& socket) {
  std::string text;
  // Reads one byte per call, so nothing past the NUL is consumed and a SOCKS4a name after the user
  // id stays for the next read.
  for (char c; (c = static_cast<char>(readByte(socket))) != '\0';) text.push_back(c);
  return text;
}

// Each value is narrowed to one char, so codes such as 0xFF or 90 come out as that single byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string addressText(const std::string& raw) {
  if (raw.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(raw.begin(), raw.end(), b.begin());
    return asio::ip::address_v4(b).to_string();
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(raw.begin(), raw.end(), b.begin());
  return asio::ip::address_v6(b).to_string();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SocksRequestLog& log) {
  out << "{version " << log.version << ", methods [";
  // Methods are printed through int, because uint8_t would otherwise print as characters.
  for (size_t i = 0; i < log.methods.size(); ++i) out << (i ? " " : "") << int(log.methods[i]);
  return out << "], user \"" << log.user << "\", password \"" << log.password << "\", address type "
             << log.addressType << ", host \"" << log.host << "\", port " << log.port << "}";
}

FakeSocksServer::FakeSocksServer(FakeSocksOptions options)
    : options_(std::move(options)), tcp_([this](tcp::socket& socket) { serve(socket); }) {}

std::vector<SocksRequestLog> FakeSocksServer::requests() const {
  // Returns a copy taken under the lock, so tests can read it while handler threads go on
  // appending.
  std::lock_guard lock(mu_);
  return requests_;
}

template <class Edit>
void FakeSocksServer::log(size_t index, Edit edit) {
  std::lock_guard lock(mu_);
  edit(requests_[index]);
}

bool FakeSocksServer::misbehaves(SocksStage stage, What what) const {
  // True only when a misbehaviour is set and both its stage and its kind match.
  return options_.misbehave && options_.misbehave->stage == stage && options_.misbehave->what == what;
}

void FakeSocksServer::serve(tcp::socket& socket) {
  uint8_t version = readByte(socket);
  size_t index;
  {
    std::lock_guard lock(mu_);
    index = requests_.size();
    // The entry is pushed before the rest is read, so a handshake cut short still shows in
    // requests().
    requests_.push_back({.version = version});
  }
  // Any first byte other than 4 or 5 leaves the entry holding just the version, and the handler
  // returns without answering.
  if (version == 5) serveSocks5(socket, index);
  if (version == 4) serveSocks4(socket, index);
}

bool FakeSocksServer::knows(const SocksRequestLog& request) const {
  // A name that is a loopback address reads as that address, as a server that looks it up would
  // (curl's socks4a sends every target as a name).
  if (request.host == "127.0.0.1" || request.host == "::1") return true;
  // Any other address, and any name absent from names, is unknown. A name counts only with address
  // type 3.
  return request.addressType == 3 && std::ranges::find(options_.names, request.host) != options_.names.end();
}

std::optional<tcp::socket> FakeSocksServer::reach(asio::io_context& io, const SocksRequestLog& request) {
  if (!knows(request)) return std::nullopt;
  boost::system::error_code ec;
  tcp::socket target(io);
  // Only "::1" is dialled over IPv6. Every known name and IPv4 loopback goes to 127.0.0.1.
  auto address = request.host == "::1" ? asio::ip::address(asio::ip::address_v6::loopback())
                                       : asio::ip::address(asio::ip::address_v4::loopback());
  target.connect(tcp::endpoint(address, request.port), ec);
  if (ec) return std::nullopt;
  // Disables Nagle's algorithm on the target socket; a failure here is left in ec and ignored.
  target.set_option(tcp::no_delay(true), ec);
  return target;
}

void FakeSocksServer::serveSocks5(tcp::socket& socket, size_t index) {
  const auto& misbehave = options_.misbehave;
  // Greeting.
  std::string methods = readExactly(socket, readByte(socket));
  log(index, [&](SocksRequestLog& r) { r.methods.assign(methods.begin(), methods.end()); });
  bool wantsPassword = options_.credentials.has_value();
  uint8_t wanted = wantsPassword ? 2 : 0;
  // Method 2 (user/password) is chosen when credentials are configured, otherwise 0. With
  // credentials set and only {0} offered, the reply is {5, 0xFF} and the handshake ends.
  uint8_t chosen = methods.find(static_cast<char>(wanted)) != std::string::npos ? wanted : 0xFF;
  if (misbehaves(SocksStage::greeting, What::silent)) {
    // Keeps the connection open and unanswered until the server is being destroyed.
    tcp_.waitForStop();
    return;
  }
  if (misbehaves(SocksStage::greeting, What::truncated)) return writeAll(socket, bytes({5}));
  if (misbehaves(SocksStage::greeting, What::wrongVersion)) return writeAll(socket, bytes({4, chosen}));
  if (misbehaves(SocksStage::greeting, What::replyCode)) return writeAll(socket, bytes({5, misbehave->code}));
  writeAll(socket, bytes({5, chosen}));
  if (chosen == 0xFF) return;

  // RFC 1929's sub-negotiation.
  if (wantsPassword) {
    uint8_t subVersion = readByte(socket);
    std::string user = readExactly(socket, readByte(socket));
    std::string password = readExactly(socket, readByte(socket));
    log(index, [&](SocksRequestLog& r) {
      r.user = user;
      r.password = password;
    });
    if (misbehaves(SocksStage::authentication, What::silent)) {
      tcp_.waitForStop();
      return;
    }
    if (misbehaves(SocksStage::authentication, What::truncated)) return writeAll(socket, bytes({1}));
    if (misbehaves(SocksStage::authentication, What::wrongVersion)) return writeAll(socket, bytes({2, 0}));
    if (misbehaves(SocksStage::authentication, What::replyCode)) return writeAll(socket, bytes({1, misbehave->code}));
    // Needs sub-version 1 and an exact match of both fields. Status 0 grants, 1 refuses, and a
    // refusal ends the connection.
    bool good = subVersion == 1 && user == options_.credentials->first && password == options_.credentials->second;
    writeAll(socket, bytes({1, good ? 0 : 1}));
    if (!good) return;
  }

  if (options_.dropIdle) {
    // If the client sends anything within `after`, the handshake goes on normally. Otherwise the
    // connection is dropped, after first waiting for the 4-byte CONNECT head when whenAsked is
    // set.
    if (quietFor(socket, options_.dropIdle->after)) {
      if (options_.dropIdle->whenAsked) readExactly(socket, 4);
      ++idleDropped_;
      return;
    }
  }

  // CONNECT.
  std::string head = readExactly(socket, 4);
  // The head holds the version, command, a reserved byte and the address type.
  uint8_t command = static_cast<uint8_t>(head[1]);
  uint8_t type = static_cast<uint8_t>(head[3]);
  std::string host;
  // Type 1 is followed by 4 bytes, type 4 by 16 and type 3 by a length-prefixed name. Any other
  // type gets reply 8 before its port is read.
  if (type == 1) host = addressText(readExactly(socket, 4));
  else if (type == 4) host = addressText(readExactly(socket, 16));
  else if (type == 3) host = readExactly(socket, readByte(socket));
  else return writeAll(socket, bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}));
  uint16_t port = readPort(socket);
  SocksRequestLog request;
  log(index, [&](SocksRequestLog& r) {
    r.addressType = type;
    r.host = host;
    r.port = port;
    // Copies the completed entry under the lock, so knows and reach work on a local copy.
    request = r;
  });
  if (misbehaves(SocksStage::connect, What::silent)) {
    tcp_.waitForStop();
    return;
  }
  if (misbehaves(SocksStage::connect, What::truncated)) return writeAll(socket, bytes({5, 0, 0, 1, 127}));
  if (misbehaves(SocksStage::connect, What::wrongVersion)) {
    return writeAll(socket, bytes({4, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
  }
  if (misbehaves(SocksStage::connect, What::replyCode)) {
    return writeAll(socket, bytes({5, misbehave->code, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
  // Only command 1 (CONNECT) is served; BIND or UDP ASSOCIATE gets reply 7.
  if (command != 1) return writeAll(socket, bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  asio::io_context io;
  auto target = reach(io, request);
  // Unknown names are unreachable hosts, other addresses not allowed, a closed port refused.
  int code = knows(request) ? 5 : type == 3 ? 4 : 2;
  if (!target) return writeAll(socket, bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
  // The reported bound port is the local port of this server's connection to the target.
  uint16_t bound = target->local_endpoint().port();
  std::string reply = bytes({5, 0, 0, options_.boundAddressType});
  // Type 3 is sent as length 9 followed by "localhost"; type 4 as ::1.
  if (options_.boundAddressType == 3) reply += bytes({9}) + "localhost";
  else if (options_.boundAddressType == 4) reply += std::string(15, '\0') + bytes({1});
  else reply += bytes({127, 0, 0, 1});
  // Big-endian: a bound port of 40000 is sent as 0x9C 0x40.
  reply += bytes({bound >> 8, bound & 0xFF});
  writeAll(socket, reply);
  relayBoth(socket, *target);
}

void FakeSocksServer::serveSocks4(tcp::socket& socket, size_t index) {
  // serve has already consumed the version byte, so the command comes next.
  uint8_t command = readByte(socket);
  uint16_t port = readPort(socket);
  std::string ip = readExactly(socket, 4);
  std::string userId = readUntilNul(socket);
  // The SOCKS4a marker is an address of 0.0.0.x with x nonzero; the name follows the user id's
  // NUL.
  bool named = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
  std::string host = named ? readUntilNul(socket) : addressText(ip);
  SocksRequestLog request;
  log(index, [&](SocksRequestLog& r) {
    r.user = userId;
    r.addressType = named ? 3 : 1;
    r.host = host;
    r.port = port;
    request = r;
  });
  const auto& misbehave = options_.misbehave;
  if (misbehaves(SocksStage::connect, What::silent)) {
    tcp_.waitForStop();
    return;
  }
  if (misbehaves(SocksStage::connect, What::truncated)) return writeAll(socket, bytes({0, 90, 0}));
  if (misbehaves(SocksStage::connect, What::wrongVersion)) return writeAll(socket, bytes({5, 90, 0, 0, 0, 0, 0, 0}));
  if (misbehaves(SocksStage::connect, What::replyCode)) {
    return writeAll(socket, bytes({0, misbehave->code, 0, 0, 0, 0, 0, 0}));
  }
  // Only the user id is compared; SOCKS4 carries no password.
  bool userKnown = !options_.credentials || userId == options_.credentials->first;
  asio::io_context io;
  // Anything but CONNECT, or an unknown user, is refused with 91 without dialling.
  auto target = command == 1 && userKnown ? reach(io, request) : std::nullopt;
  if (!target) return writeAll(socket, bytes({0, 91, 0, 0, 0, 0, 0, 0}));
  writeAll(socket, bytes({0, 90, port >> 8, port & 0xFF, 127, 0, 0, 1}));
  relayBoth(socket, *target);
}

bool RealSocksServer::available() {
#ifdef _WIN32
  return false;  // a Linux program: Wine may start it, but cannot stop it
#else
  // Checks only that the file is executable by this process.
  return ::access(kProgram, X_OK) == 0;
#endif
}

RealSocksServer::RealSocksServer(std::optional<std::pair<std::string, std::string>> credentials) {
  // A port that was free a moment ago; another taker in between makes the start fail loudly.
  port_ = unusedLoopbackPort();
  std::vector<std::string> args{kProgram, "-i", "127.0.0.1", "-p", std::to_string(port_)};
  // Credentials are passed on the command line as -u and -P.
  if (credentials) args.insert(args.end(), {"-u", credentials->first, "-P", credentials->second});
  process_ = std::make_unique<ChildProcess>(args, ChildStreams{.output = false, .errors = false});
  // Polls for up to ten seconds. A failure throws from the constructor, and process_ is then freed
  // by its unique_ptr without SIGTERM.
  if (!waitUntil([&] { return canConnect(port_); }, std::chrono::seconds(10))) {
    throw std::runtime_error("microsocks does not listen on " + addr());
  }
}

RealSocksServer::~RealSocksServer() {
  if (process_) process_->stopWith(SIGTERM);
}

}  // namespace testing_support
