// Cookie values at rest, sealed with the user's key.

#include <openssl/evp.h>

#include <memory>

#include "account/internal.h"
#include "base/base64.h"
#include "platform/platform.h"

namespace account::detail {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

bool IsSealed(std::string_view value) { return value.starts_with(kSealedMarker); }

base::Result<std::string> Seal(const platform::SecretKey& key, std::string_view name, std::string_view value) {
  std::string out(kNonce + value.size() + kTag, '\0');
  if (auto r = platform::RandomBytes(std::span(bytes(out), kNonce)); !r) return base::Fail(r.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(out)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(name), static_cast<int>(name.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonce, &n, bytes(value), static_cast<int>(value.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonce + n, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes(out) + kNonce + value.size()) == 1;
  if (!ok) return base::Fail("sealing a cookie value failed");
  return std::string(kSealedMarker) + base::EncodeBase64(out);
}

base::Result<std::string> Unseal(const platform::SecretKey& key, std::string_view name, std::string_view sealed) {
  if (!IsSealed(sealed)) return base::Fail("cookie value is not sealed");
  auto raw = base::DecodeBase64(sealed.substr(kSealedMarker.size()));
  if (!raw || raw->size() < kNonce + kTag) return base::Fail("sealed cookie value is damaged");
  const size_t textLen = raw->size() - kNonce - kTag;
  std::string out(textLen, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  std::string tag = raw->substr(kNonce + textLen);
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(*raw)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(name), static_cast<int>(name.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(out), &n, bytes(*raw) + kNonce, static_cast<int>(textLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(out) + n, &tail) == 1;
  if (!ok) return base::Fail("sealed cookie value does not open with this user's key");
  return out;
}

}  // namespace account::detail
