// Client TLS sessions through SChannel (SSPI), and the checks of the peer's certificate with
// CryptoAPI against the system's store and the extra CAs.
#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "local_proxy/tls_streams_win32.hpp"

namespace proxy {
namespace {

// ALLOCATE_MEMORY makes SSPI allocate each output token, which exchange frees; STREAM gives the
// header/trailer layout that encrypt relies on; MANUAL_CRED_VALIDATION leaves the certificate
// check to verify.
constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

// SECURITY_FLAG_IGNORE_UNKNOWN_CA of wininet.h: the chain to an extra CA was checked here already.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

// Two passes: the first call with no buffer returns the length in wide characters, and the second
// call fills a string of that length.
std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The status becomes a system_category code, so ec.message() gives the system's text for it.
error_code statusCode(SECURITY_STATUS status) {
  return error_code(static_cast<int>(status), boost::system::system_category());
}

// For example, 255 gives "0xff".
std::string hex(unsigned long value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The message carries the status in hex next to the caller's words, for example "handshake failed
// (0x…)".
Error failure(SECURITY_STATUS status, const std::string& what) {
  return Error{statusCode(status), what + " (" + hex(static_cast<unsigned long>(status)) + ")"};
}

}  // namespace

// The method is ignored: every context here is a client one.
TlsContext::TlsContext(method) {}

// extra_ is opened only by load_verify_file, so it is closed only if some file was loaded.
TlsContext::~TlsContext() {
  if (extra_) CertCloseStore(static_cast<HCERTSTORE>(extra_), 0);
}

// The memory store is opened on the first call and reused after, so several files accumulate in
// one store. Each BEGIN…END block is decoded from base64 to DER and added. A certificate already
// present is reused, and that still counts as added.
void TlsContext::load_verify_file(const std::string& path, error_code& ec) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return;
  }
  if (!extra_) extra_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  std::string pem = text.str();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t added = 0;
  // The search resumes one byte past the last BEGIN. A BEGIN with no END after it ends the scan.
  for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
    size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    std::string block = pem.substr(at, stop + end.size() - at);
    DWORD size = 0;
    // The first call with no buffer only measures the DER size. A block that fails to decode is
    // skipped, not reported.
    if (!CryptStringToBinaryA(block.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) continue;
    if (CertAddEncodedCertificateToStore(static_cast<HCERTSTORE>(extra_), X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++added;
    }
  }
  // invalid_argument means no block at all was added. For example, a file with three blocks, one
  // of them bad, adds 2 and succeeds.
  ec = added ? error_code{} : error_code(std::make_error_code(std::errc::invalid_argument));
}

// Owns the SSPI handles; the flags record which ones were obtained, so the destructor releases
// only those. sizes is filled when the handshake completes and is read by encrypt.
struct SchannelSession::Handles {
  CredHandle credentials{};
  CtxtHandle context{};
  bool haveCredentials = false;
  bool haveContext = false;
  SecPkgContext_StreamSizes sizes{};
  ~Handles() {
    if (haveContext) DeleteSecurityContext(&context);
    if (haveCredentials) FreeCredentialsHandle(&credentials);
  }
};

SchannelSession::SchannelSession() : h_(std::make_unique<Handles>()) {}
SchannelSession::~SchannelSession() = default;

// host_ is kept wide: it is the target name for the handshake and the name the SSL policy checks
// in verify.
SchannelSession::Step SchannelSession::start(const std::string& host) {
  host_ = widen(host);
  SCHANNEL_CRED credentials{};
  credentials.dwVersion = SCHANNEL_CRED_VERSION;
  // TLS 1.2: TLS 1.3 sends session tickets after the handshake, which SSPI hands back as a
  // renegotiation to drive.
  credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // The peer's certificate is checked after the handshake (verify), and no client certificate is
  // offered.
  credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                     nullptr, &credentials, nullptr, nullptr, &h_->credentials, nullptr);
  // A Step holding only a failure; the handshake loop returns it on its first pass.
  if (status != SEC_E_OK) return Step{.failure = failure(status, "no TLS credentials")};
  h_->haveCredentials = true;
  return exchange(true);
}

SchannelSession::Step SchannelSession::advance() { return exchange(false); }

// input_ goes in as the token buffer, with an empty second buffer where SSPI reports the bytes it
// did not consume as SECBUFFER_EXTRA.
SchannelSession::Step SchannelSession::exchange(bool first) {
  SecBuffer in[2] = {{static_cast<unsigned long>(input_.size()), SECBUFFER_TOKEN, input_.data()},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
  ULONG attributes = 0;
  // The first call has no context and no input and creates h_->context. Later calls pass that
  // context and the input, and it is updated in place.
  SECURITY_STATUS status = InitializeSecurityContextW(
      &h_->credentials, first ? nullptr : &h_->context, host_.data(), kRequest, 0, 0, first ? nullptr : &inDesc, 0,
      first ? &h_->context : nullptr, &outDesc, &attributes, nullptr);
  // Only a first call that returned one of these statuses made a context, so only then does the
  // destructor delete it.
  if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) h_->haveContext = true;
  Step step;
  // The output token is copied and then freed on every path, whatever the status.
  if (out[0].pvBuffer) {
    step.toSend.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
    FreeContextBuffer(out[0].pvBuffer);
  }
  // input_ is kept whole: the caller reads more, appends it with received, and advance retries
  // with all of it.
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    step.needInput = true;
    return step;
  }
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
    return Step{.failure = failure(status, "handshake failed")};
  }
  // The first call took no input, so there is nothing to trim.
  if (!first) {
    // What the peer sent beyond this step stays for the next.
    size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    // For example, with 1500 bytes in input_ and 300 reported extra, the first 1200 are erased and
    // the last 300 stay for the next exchange.
    input_.erase(input_.begin(), input_.end() - static_cast<std::ptrdiff_t>(extra));
  }
  // The record sizes are queried once, when the handshake completes; encrypt needs the header,
  // trailer and maximum message sizes.
  if (status == SEC_E_OK) {
    status = QueryContextAttributesW(&h_->context, SECPKG_ATTR_STREAM_SIZES, &h_->sizes);
    if (status != SEC_E_OK) return Step{.failure = failure(status, "no record sizes")};
    step.done = true;
    return step;
  }
  // After SEC_I_CONTINUE_NEEDED, bytes left over let advance go on without a read; an empty input_
  // asks for a read.
  step.needInput = input_.empty();
  return step;
}

// Builds the peer's chain from a pool of the certificates it sent plus the extra CAs, requiring
// server-auth usage. An untrusted root is accepted only when that root is in the extra store. The
// SSL policy then checks the host name. The chain, pool and peer context are released before
// returning.
Result<void> SchannelSession::verify(const TlsContext& trust) {
  PCCERT_CONTEXT peer = nullptr;
  SECURITY_STATUS status = QueryContextAttributesW(&h_->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
  if (status != SEC_E_OK || !peer) return std::unexpected(failure(status, "certificate verify failed: none sent"));
  HCERTSTORE extra = static_cast<HCERTSTORE>(trust.extraStore());
  // The certificates the peer sent and the extra CAs, to build the chain from.
  HCERTSTORE pool = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  // hCertStore holds the intermediates the peer sent along with its own certificate.
  if (peer->hCertStore) CertAddStoreToCollection(pool, peer->hCertStore, 0, 0);
  if (extra) CertAddStoreToCollection(pool, extra, 0, 0);

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  Result<void> result;
  if (!CertGetCertificateChain(nullptr, peer, nullptr, pool, &para, 0, nullptr, &chain) || !chain) {
    result = std::unexpected(failure(static_cast<SECURITY_STATUS>(GetLastError()), "certificate verify failed: no chain"));
  } else {
    DWORD chainStatus = chain->TrustStatus.dwErrorStatus;
    bool byExtraCa = false;
    // Only an untrusted root as the sole error is rescued; any other status bit keeps chainStatus
    // nonzero. The root is the last element of the first simple chain.
    if (chainStatus == CERT_TRUST_IS_UNTRUSTED_ROOT && extra && chain->cChain > 0) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
      // CERT_FIND_EXISTING looks for this exact certificate in the extra store.
      PCCERT_CONTEXT known = CertFindCertificateInStore(extra, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
      if (known) {
        CertFreeCertificateContext(known);
        byExtraCa = true;
        chainStatus = 0;
      }
    }
    if (chainStatus != 0) {
      result = std::unexpected(Error{statusCode(CERT_E_UNTRUSTEDROOT),
                                     "certificate verify failed (chain status " + hex(chainStatus) + ")"});
    } else {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      // With an extra-CA root, the policy is told to ignore the unknown CA; otherwise every check
      // applies. The name check uses pwszServerName either way.
      ssl.fdwChecks = byExtraCa ? kIgnoreUnknownCa : 0;
      ssl.pwszServerName = host_.data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS verdict{};
      verdict.cbSize = sizeof verdict;
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict) || verdict.dwError != 0) {
        // The error comes from the verdict, or from GetLastError when the policy call itself
        // failed.
        LONG code = verdict.dwError ? static_cast<LONG>(verdict.dwError) : static_cast<LONG>(GetLastError());
        result = std::unexpected(Error{statusCode(code), code == CERT_E_CN_NO_MATCH
                                                             ? "certificate verify failed: the name does not match"
                                                             : "certificate verify failed (" + hex(code) + ")"});
      }
    }
    // The chain is freed before the pool whose stores it was built from is closed.
    CertFreeCertificateChain(chain);
  }
  CertCloseStore(pool, 0);
  CertFreeCertificateContext(peer);
  return result;
}

// Decrypts records in place in input_, one per DecryptMessage, until some plain text appears.
// Bytes of a following record, reported as SECBUFFER_EXTRA, are moved to the front of input_. When
// no whole record is left, it returns no error with needMore set.
error_code SchannelSession::decrypt(std::string& plain, bool& needMore) {
  needMore = false;
  // A record that decrypts to nothing leaves plain empty, so the loop goes on to the next record.
  while (plain.empty()) {
    if (input_.empty()) {
      needMore = true;
      return {};
    }
    SecBuffer b[4] = {{static_cast<unsigned long>(input_.size()), SECBUFFER_DATA, input_.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    // A TLS 1.2 record's header is in clear: 21 is an alert.
    bool alert = static_cast<unsigned char>(input_[0]) == 21;
    SECURITY_STATUS status = DecryptMessage(&h_->context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      needMore = true;
      return {};
    }
    if (status == SEC_I_CONTEXT_EXPIRED) return asio::error::eof;
    if (status != SEC_E_OK) return statusCode(status);
    const SecBuffer* extra = nullptr;
    // The DATA buffer points into input_, so it is copied before input_ is shifted below.
    for (const SecBuffer& part : b) {
      if (part.BufferType == SECBUFFER_DATA) plain.append(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
      if (part.BufferType == SECBUFFER_EXTRA) extra = &part;
    }
    // Windows tells the peer's close_notify as SEC_I_CONTEXT_EXPIRED; Wine decrypts the alert to
    // nothing, and the peer then waits for this side to close.
    if (plain.empty() && alert) return asio::error::eof;
    if (extra) {
      // memmove is needed because the ranges may overlap. For example, with 2000 bytes and 500
      // extra, the last 500 move to the front and the size becomes 500.
      std::memmove(input_.data(), input_.data() + (input_.size() - extra->cbBuffer), extra->cbBuffer);
      input_.resize(extra->cbBuffer);
    } else {
      input_.clear();
    }
  }
  return {};
}

// Lays out header, data and trailer in one string, and EncryptMessage encrypts them in place. Only
// the first cbMaximumMessage bytes are taken. For example, with n = 40000 and a maximum of 16384,
// it returns 16384 and the caller writes the rest in later calls.
size_t SchannelSession::encrypt(const char* data, size_t n, std::string& record, error_code& ec) {
  const SecPkgContext_StreamSizes& sizes = h_->sizes;
  // This relies on sizes filled by a completed handshake.
  size_t taken = std::min<size_t>(n, sizes.cbMaximumMessage);
  record.assign(sizes.cbHeader + taken + sizes.cbTrailer, '\0');
  std::memcpy(record.data() + sizes.cbHeader, data, taken);
  SecBuffer b[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                    {static_cast<unsigned long>(taken), SECBUFFER_DATA, record.data() + sizes.cbHeader},
                    {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + taken},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
  SECURITY_STATUS status = EncryptMessage(&h_->context, 0, &desc, 0);
  if (status != SEC_E_OK) {
    ec = statusCode(status);
    return 0;
  }
  // The trailer may come out shorter than cbTrailer, so the record is cut to the lengths
  // EncryptMessage reported.
  record.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
  ec = {};
  return taken;
}

}  // namespace proxy
