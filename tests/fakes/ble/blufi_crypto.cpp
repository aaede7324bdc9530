/*
 * Offers the checksum, cipher and big-number steps as functions on plain byte strings, with
 * failures from OpenSSL returned as a base::Result. OpenSSL objects live in unique_ptrs that carry
 * their free function, so an early return releases them. FrameCipher only builds an IV for
 * AesCfb128, and Compare passes both numbers through Minimal first. Nothing is kept between calls
 * but the prime, which is decoded on first use.
 */
#include "fakes/ble/blufi_crypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace fakes::ble::blufi {

namespace {

// Reads two digits at a time and drops an odd last one, so "0a1" gives the single byte 0x0A;
// std::stoi throws on a pair such as "zz".
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// An empty string becomes the number zero. The pointer is null when OpenSSL cannot allocate, which
// ModPow checks.
Bn bn(std::string_view bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr),
            BN_free);
}

}  // namespace

const std::string& DhPrime() {
  static const std::string prime = fromHex(
      "cf5cf5c38419a724957ff5dd323b9c45c3cdd261eb740f69aa94b8bb1a5c96409153bd76b24222d03274e4725a5406092e9e82e9135c643c"
      "ae98132b0d95f7d65347c68afc1e677da90e51bbab5f5cf429c291b4ba39c6b2dc5e8c7231e46aa7728e87664532cdf547be20c9a3fa8342"
      "be6e34371a27c06f7dc0edddd2f86373");
  return prime;
}

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0xFFFF;
  for (char ch : data) {
    // The cast through uint8_t keeps bytes from 0x80 up from being sign-extended into the whole
    // register.
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(ch) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // The top bit decides before it is shifted out: 0x8000 becomes 0x1021, while 0x4000 becomes
      // 0x8000.
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return static_cast<uint16_t>(~crc);
}

base::Result<std::string> AesCfb128(std::string_view key, std::string_view iv, std::string_view data, bool decrypt) {
  // OpenSSL gets bare pointers and reads 16 bytes from each, so the lengths have to be checked
  // here.
  if (key.size() != 16 || iv.size() != 16) return base::Fail("AES-128-CFB needs a 16-byte key and IV");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int n = 0, tail = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // CFB works as a stream cipher: no padding is added and the output is as long as the input.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, k, v, decrypt ? 0 : 1) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return base::Fail("AES-128-CFB failed");
  }
  return out;
}

base::Result<std::string> FrameCipher(std::string_view key, uint8_t sequence, std::string_view data, bool decrypt) {
  std::string iv(16, '\0');
  iv[0] = static_cast<char>(sequence);
  return AesCfb128(key, iv, data, decrypt);
}

base::Result<std::string> ModPow(std::string_view base, std::string_view exponent, std::string_view modulus) {
  Bn b = bn(base), e = bn(exponent), m = bn(modulus), r(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!b || !e || !m || !r || !ctx || BN_is_zero(m.get())) return base::Fail("bad modular exponentiation");
  if (BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) != 1)
    return base::Fail("modular exponentiation failed");
  // Zero has no bytes in OpenSSL's count, which gives the empty string.
  std::string out(static_cast<size_t>(BN_num_bytes(r.get())), '\0');
  BN_bn2bin(r.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail("no random bytes");
  }
  return out;
}

std::string_view Minimal(std::string_view n) {
  while (!n.empty() && n.front() == '\0') n.remove_prefix(1);
  return n;
}

int Compare(std::string_view a, std::string_view b) {
  a = Minimal(a);
  b = Minimal(b);
  // Without leading zeros the longer number is the larger; for equal lengths, compare orders chars
  // as unsigned bytes, so 0x80 is above 0x7F.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace fakes::ble::blufi
