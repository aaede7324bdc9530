/*
 * Writes integers of two, four and three bytes into one string, reads them back by offset and
 * overwrites a word in the middle.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Bytes, LittleEndianBothWays) {
  std::string b;
  AppendLE16(b, 0xBEEF);
  AppendLE32(b, 0x12345678);
  AppendLE<3>(b, 0xFFA0B1C2);  // only the low three bytes
  EXPECT_EQ(b, std::string("\xEF\xBE\x78\x56\x34\x12\xC2\xB1\xA0", 9));
  EXPECT_EQ(ReadLE16(b, 0), 0xBEEF);
  EXPECT_EQ(ReadLE32(b, 2), 0x12345678u);
  EXPECT_EQ(ReadLE<3>(b, 6), 0xA0B1C2u);
  PutLE32(b, 1, 0xDEADBEEF);
  EXPECT_EQ(ReadLE32(b, 1), 0xDEADBEEFu);
  // Bytes 5 and 6 are 0x12 and 0xC2, read low byte first.
  EXPECT_EQ(ReadLE16(b, 5), 0xC212) << "the bytes after the word are untouched";
}

}  // namespace
}  // namespace base
