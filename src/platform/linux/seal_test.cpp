/*
 * Checks sealing with fixed keys, so no user key or Secret Service is needed: one sealed value is
 * opened correctly, then with one thing changed at a time.
 */
#include "platform/linux/seal.h"

#include <gtest/gtest.h>

namespace platform::detail {
namespace {

SecretKey testKey(uint8_t fill) {
  SecretKey k;
  k.fill(fill);
  return k;
}

TEST(SealTest, RoundTripAndRefusals) {
  auto sealed = SealWithKey(testKey(1), "sid", "secret-value");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("secret-value"), std::string::npos);
  EXPECT_NE(*SealWithKey(testKey(1), "sid", "secret-value"), *sealed) << "a fresh nonce each time";
  auto opened = OpenWithKey(testKey(1), "sid", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "secret-value");

  EXPECT_FALSE(OpenWithKey(testKey(2), "sid", *sealed)) << "another user's key";
  EXPECT_FALSE(OpenWithKey(testKey(1), "other", *sealed)) << "moved to another cookie";
  std::string flipped = *sealed;
  // The nonce fills bytes 0 to 11 and the 12-byte text 12 to 23, so this alters its fourth byte.
  flipped[15] ^= 1;  // inside the ciphertext
  EXPECT_FALSE(OpenWithKey(testKey(1), "sid", flipped));
  EXPECT_FALSE(OpenWithKey(testKey(1), "sid", "short"));
}

}  // namespace
}  // namespace platform::detail
