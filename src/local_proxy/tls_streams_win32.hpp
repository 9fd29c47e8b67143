#pragma once
// TLS on Windows through the system's own TLS (SChannel, via SSPI), in place of OpenSSL's
// streams: the same operations, so the exchange and the tunnels take either.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "local_proxy/net.hpp"

namespace proxy {

// The trust a server's TLS streams check peers against: the system's store, and the CAs of one
// more PEM file (tests). Filled before the server starts; read-only afterwards.
class TlsContext {
 public:
  enum method { tls_client };
  explicit TlsContext(method);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  // The system's store is always there.
  void set_default_verify_paths(error_code& ec) { ec = {}; }
  void load_verify_file(const std::string& path, error_code& ec);
  // The extra CAs as a certificate store (an HCERTSTORE), or null.
  void* extraStore() const { return extra_; }

 private:
  void* extra_ = nullptr;
};

// One client TLS session: the handshake's tokens and the records of the data, as bytes; the
// stream below does the I/O.
class SchannelSession {
 public:
  struct Step {
    std::string toSend;      // bytes for the peer, sent before anything else
    bool needInput = false;  // more of the peer's bytes first (received), then advance()
    bool done = false;
    std::optional<Error> failure;
  };

  SchannelSession();
  ~SchannelSession();
  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;

  Step start(const std::string& host);
  Step advance();
  // Whether bytes taken from the peer still wait inside, which a stream that goes on with this
  // session would not see.
  bool holdsInput() const { return !input_.empty(); }
  void received(const char* bytes, size_t n) { input_.insert(input_.end(), bytes, bytes + n); }
  // The chain of the peer's certificate against the system's store and `trust`'s extra CAs, and
  // the host name (or address) against the certificate. Wine takes a chain that ends in an unknown
  // CA for good when the peer sends only its own certificate, so the chain's status is checked
  // here besides the SSL policy.
  Result<void> verify(const TlsContext& trust);

  // Decrypts what has been received into `plain`; `needMore` when a whole record is missing. An
  // orderly end by the peer is eof.
  error_code decrypt(std::string& plain, bool& needMore);
  // Encrypts at most one record's worth of `data` into `record`; how much of `data` it took.
  size_t encrypt(const char* data, size_t n, std::string& record, error_code& ec);

 private:
  struct Handles;
  Step exchange(bool first);
  std::unique_ptr<Handles> h_;
  std::wstring host_;
  std::vector<char> input_;
};

// A client TLS session whose handshake is done, kept apart from any stream, so a handshake made
// ahead on one worker can carry a request on another.
using TlsSession = std::unique_ptr<SchannelSession>;

// A TLS stream over `Next` (a socket, or another TLS stream). One read and one write may be under
// way at a time, as with any Asio stream.
template <class Next>
class WindowsTlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = std::remove_reference_t<Next>;

  WindowsTlsStream(Next next, TlsContext& context)
      : next_(next), context_(&context), session_(std::make_unique<SchannelSession>()) {}
  // Goes on with a session whose handshake was done.
  WindowsTlsStream(Next next, TlsSession session) : next_(next), session_(std::move(session)) {}
  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  SchannelSession& session() { return *session_; }
  const TlsContext& context() const { return *context_; }
  // The session, when nothing read from the peer waits in the stream; the stream is done then.
  TlsSession release() {
    if (!plain_.empty() || session_->holdsInput()) return nullptr;
    return std::move(session_);
  }

  // Never called: TLS streams always go through their asynchronous operations (stream_io.hpp).
  template <class Buffers>
  size_t read_some(const Buffers&, error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers&, error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(ReadOp<Buffers>{this, buffers}, token, next_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(WriteOp<Buffers>{this, buffers}, token, next_);
  }

 private:
  // Completes from decrypted bytes when there are some, else reads a record's worth more. The
  // first step is posted, so no operation completes inside its own start.
  template <class Buffers>
  struct ReadOp {
    WindowsTlsStream* s;
    Buffers buffers;
    enum { starting, posted, reading } state = starting;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0) {
      if (state == starting) {
        state = posted;
        return asio::post(s->next_.get_executor(), std::move(self));
      }
      if (state == reading) {
        if (ec) return self.complete(ec, 0);
        s->session_->received(s->readBuffer_.data(), n);
      }
      if (asio::buffer_size(buffers) == 0) return self.complete({}, 0);
      for (;;) {
        if (!s->plain_.empty()) {
          size_t copied = asio::buffer_copy(buffers, asio::buffer(s->plain_));
          s->plain_.erase(0, copied);
          return self.complete({}, copied);
        }
        bool needMore = false;
        error_code failed = s->session_->decrypt(s->plain_, needMore);
        if (failed) return self.complete(failed, 0);
        if (s->plain_.empty() && needMore) break;
      }
      state = reading;
      s->readBuffer_.resize(kReadSize);
      s->next_.async_read_some(asio::buffer(s->readBuffer_), std::move(self));
    }
  };

  // Encrypts the first buffer's bytes, at most one record, and writes the record whole.
  template <class Buffers>
  struct WriteOp {
    WindowsTlsStream* s;
    Buffers buffers;
    enum { starting, posted, writing } state = starting;
    size_t taken = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t = 0) {
      if (state == starting) {
        state = posted;
        return asio::post(s->next_.get_executor(), std::move(self));
      }
      if (state == writing) return self.complete(ec, ec ? 0 : taken);
      asio::const_buffer first;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        first = asio::const_buffer(*it);
        if (first.size() > 0) break;
      }
      if (first.size() == 0) return self.complete({}, 0);
      error_code failed;
      taken = s->session_->encrypt(static_cast<const char*>(first.data()), first.size(), s->record_, failed);
      if (failed) return self.complete(failed, 0);
      state = writing;
      asio::async_write(s->next_, asio::buffer(s->record_), std::move(self));
    }
  };

  static constexpr size_t kReadSize = 17 * 1024;  // a record and its framing

  Next next_;
  TlsContext* context_ = nullptr;  // for the handshake
  TlsSession session_;
  std::vector<char> readBuffer_;
  std::string plain_;   // decrypted, not yet read
  std::string record_;  // encrypted, being written
};

using TlsStream = WindowsTlsStream<tcp::socket&>;
using TlsInTlsStream = WindowsTlsStream<TlsStream&>;

// The session of `stream`, whose handshake is done, to outlive it; none when bytes read from the
// peer still wait inside it.
inline TlsSession keepSession(TlsStream& stream) { return stream.release(); }

// A stream on `socket` that goes on with `session`.
inline TlsStream resumeSession(tcp::socket& socket, TlsSession session) { return TlsStream(socket, std::move(session)); }

// SChannel tells an orderly end (close_notify) as the end of the stream; a peer that just closes
// ends the stream below, which the exchange takes as the end too.
inline bool isTlsTruncation(const error_code&) { return false; }

}  // namespace proxy
