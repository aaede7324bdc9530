/*
 * Seals short values so that only the same user can read them back. SealForUser and OpenForUser
 * fetch the key through userKey, which keeps it for the life of the process, then hand it to
 * SealWithKey or OpenWithKey, which hold no state. Only sealing may create a key; opening fails
 * when there is none. A value opens only under the name it was sealed with.
 */
#include "platform/linux/seal.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "platform/seal.h"

namespace platform {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The user's key, asked for once per process (asking may mean the Secret
// Service); made only when something is to be sealed.
base::Result<SecretKey> userKey(bool create) {
  static std::mutex mu;
  static std::optional<SecretKey> known;
  {
    std::lock_guard lock(mu);
    if (known) return *known;
  }
  // Two first callers may both get here; each returns its own result and the later one is
  // remembered. A failure is not remembered, so an open that found no key does not stop a later
  // seal from making one.
  auto k = UserSecretKey(create);  // outside the lock: it may wait on the bus
  if (!k) return k;
  std::lock_guard lock(mu);
  known = *k;
  return *k;
}

}  // namespace

namespace detail {

base::Result<std::string> SealWithKey(const SecretKey& key, std::string_view name, std::string_view value) {
  // A 12-byte value gives 12 + 12 + 16 = 40 bytes: nonce at 0, ciphertext at 12, tag at 24.
  std::string out(kNonce + value.size() + kTag, '\0');
  if (auto r = RandomBytes(std::span(bytes(out), kNonce)); !r) return base::Fail(r.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  // The update with a null output feeds in the name, which is authenticated but not stored. The
  // next update overwrites n with the ciphertext length. The tag can be read only after the final
  // step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(out)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(name), static_cast<int>(name.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonce, &n, bytes(value), static_cast<int>(value.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonce + n, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes(out) + kNonce + value.size()) == 1;
  if (!ok) return base::Fail("sealing a value failed");
  return out;
}

base::Result<std::string> OpenWithKey(const SecretKey& key, std::string_view name, std::string_view sealed) {
  // Without this check the unsigned subtraction below would wrap. Exactly 28 bytes is allowed and
  // stands for an empty value.
  if (sealed.size() < kNonce + kTag) return base::Fail("sealed value is damaged");
  const size_t textLen = sealed.size() - kNonce - kTag;
  std::string out(textLen, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  std::string tag(sealed.substr(kNonce + textLen));
  // The final step compares the tag, so it must be set before that. Until then the decrypted text
  // is unverified, and a failure returns none of it.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(sealed)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(name), static_cast<int>(name.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(out), &n, bytes(sealed) + kNonce, static_cast<int>(textLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(out) + n, &tail) == 1;
  if (!ok) return base::Fail("sealed value does not open with this user's key");
  return out;
}

}  // namespace detail

base::Result<std::string> SealForUser(std::string_view name, std::string_view value) {
  auto key = userKey(true);
  if (!key) return base::Fail(key.error());
  return detail::SealWithKey(*key, name, value);
}

base::Result<std::string> OpenForUser(std::string_view name, std::string_view sealed) {
  auto key = userKey(false);
  if (!key) return base::Fail(key.error());
  return detail::OpenWithKey(*key, name, sealed);
}

}  // namespace platform
