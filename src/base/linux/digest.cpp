/*
 * Computes SHA-256 and MD5 through OpenSSL and returns the raw digest bytes, not hex text.
 * One-shot calls share a helper, while the hasher keeps a context that takes any number of Update
 * calls before a single Sum.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace base {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Only fails when OpenSSL cannot allocate; nothing sensible is left then.
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) std::abort();
  // `n` is the real digest length, 32 for SHA-256 and 16 for MD5; the buffer is sized for the
  // largest digest.
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

std::string SHA256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string MD5(std::string_view data) { return digest(EVP_md5(), data); }

struct SHA256Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Hasher::SHA256Hasher() : s_(std::make_unique<State>()) {
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::Update(std::string_view data) { EVP_DigestUpdate(s_->ctx, data.data(), data.size()); }

// Finalises the context, so it comes last.
std::string SHA256Hasher::Sum() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace base
