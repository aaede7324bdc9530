// Digests through the system's cryptography (CNG). The algorithm providers
// are opened once and shared: a provider handle may serve many threads.

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/digest.h"

namespace base {

namespace {

BCRYPT_ALG_HANDLE provider(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE h = nullptr;
  // Only fails on a system without the algorithm; nothing sensible is left then.
  if (::BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, 0) != 0) std::abort();
  return h;
}

BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA256_ALGORITHM);
  return h;
}

BCRYPT_ALG_HANDLE md5Provider() {
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_MD5_ALGORITHM);
  return h;
}

PUCHAR bytes(std::string_view data) { return reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())); }

// Feeds `data` in pieces a ULONG can count.
void hashData(BCRYPT_HASH_HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    if (::BCryptHashData(h, bytes(data.substr(0, n)), static_cast<ULONG>(n), 0) != 0) std::abort();
    data.remove_prefix(n);
  }
}

std::string finish(BCRYPT_HASH_HANDLE h, size_t size) {
  std::string out(size, '\0');
  if (::BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(size), 0) != 0) std::abort();
  ::BCryptDestroyHash(h);
  return out;
}

BCRYPT_HASH_HANDLE newHash(BCRYPT_ALG_HANDLE alg) {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (::BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
  return h;
}

std::string digest(BCRYPT_ALG_HANDLE alg, size_t size, std::string_view data) {
  BCRYPT_HASH_HANDLE h = newHash(alg);
  hashData(h, data);
  return finish(h, size);
}

}  // namespace

std::string SHA256(std::string_view data) { return digest(sha256Provider(), 32, data); }

std::string MD5(std::string_view data) { return digest(md5Provider(), 16, data); }

struct SHA256Hasher::State {
  BCRYPT_HASH_HANDLE h = newHash(sha256Provider());
  ~State() {
    if (h) ::BCryptDestroyHash(h);
  }
};

SHA256Hasher::SHA256Hasher() : s_(std::make_unique<State>()) {}

SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::Update(std::string_view data) { hashData(s_->h, data); }

std::string SHA256Hasher::Sum() { return finish(std::exchange(s_->h, nullptr), 32); }

}  // namespace base
