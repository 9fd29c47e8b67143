// The update's signature, checked with OpenSSL.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>

#include "common/url.hpp"
#include "update/update_errors.hpp"
#include "update/update_verify.hpp"

namespace {

constexpr size_t kEd25519KeySize = 32, kEd25519SignatureSize = 64;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey loadPublicKey(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
    PKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) key.reset();
    return key;
  }
  auto raw = base64Decode(text);
  if (!raw || raw->size() != kEd25519KeySize) return PKey(nullptr, EVP_PKEY_free);
  return PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw->data()), raw->size()),
              EVP_PKEY_free);
}

}  // namespace

Result<void> verifyUpdateSignature(std::string_view data, std::string_view signature, std::string_view publicKey) {
  PKey key = loadPublicKey(publicKey);
  if (!key) return fail(UpdateErrc::signingKeyInvalid, "the built-in key is not an Ed25519 public key");
  std::optional<std::string> sig;
  if (signature.size() == kEd25519SignatureSize) {
    sig = std::string(signature);
  } else {
    sig = base64Decode(signature);
  }
  if (!sig || sig->size() != kEd25519SignatureSize) return fail(UpdateErrc::signatureMalformed, "not 64 bytes, raw or in Base64");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (!valid) return fail(UpdateErrc::signatureInvalid, "the signature does not verify");
  return {};
}
