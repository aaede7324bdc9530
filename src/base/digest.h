#pragma once

// Message digests (the system's cryptography library's) and their
// hexadecimal text.

#include <memory>
#include <string>
#include <string_view>

namespace base {

// Raw digests: 32 and 16 bytes.
std::string SHA256(std::string_view data);
std::string MD5(std::string_view data);

// Lower-case hexadecimal text of raw bytes.
std::string HexText(std::string_view bytes);

// SHA-256 over data that arrives in pieces.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Update(std::string_view data);
  // The raw digest of everything given so far; the hasher is spent afterwards.
  std::string Sum();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace base
