/*
 * Checks the Base64 functions against fixed texts in both directions, then checks that malformed
 * input is refused with the exact message and offset.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, KnownTextsBothWays) {
  // The test vectors of RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(EncodeBase64(plain), encoded);
    auto back = DecodeBase64(encoded);
    ASSERT_TRUE(back) << encoded << ": " << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  // All 256 byte values, so bytes from 0x80 up would show a sign error. The length is one more
  // than a multiple of three, so padding is covered too.
  std::string every;
  for (int b = 0; b < 256; b++) every += static_cast<char>(b);
  EXPECT_EQ(EncodeBase64(every).substr(0, 8), "AAECAwQF");
  EXPECT_EQ(DecodeBase64(EncodeBase64(every)).value_or(""), every);
}

// The length is checked first, so the other texts are multiples of four and reach the character
// check. In "Z===" two "=" count as padding and the one at offset 1 is refused as data.
TEST(Base64, RefusesWhatIsNotStrictBase64) {
  const std::pair<const char*, const char*> bad[] = {
      {"Zg=", "invalid Base64: length is not a multiple of 4"},
      {"Zm-v", "invalid Base64 at offset 2"},
      {"Z===", "invalid Base64 at offset 1"},
      {"Zg==Zg==", "invalid Base64 at offset 2"},  // padding before the end
      {"Zm9v\n   ", "invalid Base64 at offset 4"},
      {"Zm9_", "invalid Base64 at offset 3"},  // the URL alphabet
  };
  for (const auto& [text, message] : bad) {
    auto got = DecodeBase64(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace base
