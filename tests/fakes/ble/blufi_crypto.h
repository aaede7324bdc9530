#pragma once

// The cryptography of BluFi's security layer (OpenSSL underneath): the frame
// checksum, the frame cipher and the Diffie-Hellman arithmetic. Big numbers
// are big-endian byte strings.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fakes::ble::blufi {

// The 1024-bit prime of BluFi's key exchange (generator 2), 128 bytes.
const std::string& DhPrime();

// CRC-16 with polynomial 0x1021, register starting at 0xFFFF, not reflected,
// result inverted (the "123456789" check value is 0xD64E).
uint16_t Crc16(std::string_view data);

// AES-128 in CFB mode with 128-bit segments; a last partial block is used
// truncated. `key` and `iv` are 16 bytes.
base::Result<std::string> AesCfb128(std::string_view key, std::string_view iv, std::string_view data, bool decrypt);

// The frame cipher: the IV is the frame's sequence number followed by 15 zero bytes.
base::Result<std::string> FrameCipher(std::string_view key, uint8_t sequence, std::string_view data, bool decrypt);

// base ^ exponent mod modulus, as minimal big-endian bytes ("" for zero).
base::Result<std::string> ModPow(std::string_view base, std::string_view exponent, std::string_view modulus);

// `n` bytes from OpenSSL's secure random source.
base::Result<std::string> RandomBytes(size_t n);

// The number without its leading zero bytes.
std::string_view Minimal(std::string_view bigEndian);

// Compares two big-endian numbers: negative, zero or positive.
int Compare(std::string_view a, std::string_view b);

}  // namespace fakes::ble::blufi
