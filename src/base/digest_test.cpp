#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Known answers (FIPS 180-2 and RFC 1321 test vectors), whole and in pieces:
// each system's backend must give the same digests.
TEST(Digest, KnownAnswers) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string data, sha256, md5;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexText(SHA256(c.data)), c.sha256) << c.data.size();
    EXPECT_EQ(HexText(MD5(c.data)), c.md5) << c.data.size();
    SHA256Hasher pieces;
    for (size_t at = 0; at < c.data.size(); at += 4093) pieces.Update(std::string_view(c.data).substr(at, 4093));
    EXPECT_EQ(HexText(pieces.Sum()), c.sha256) << c.data.size();
  }
}

}  // namespace
}  // namespace base
