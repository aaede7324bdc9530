/*
 * Tests the stub decoder on the embedded document and on small hand-written ones. The first test
 * pins the sizes and addresses of the stub that is built in, so replacing that stub means updating
 * its numbers; the other two call decodeStub directly.
 */
#include "esp/stub.h"

#include <gtest/gtest.h>

#include "esp/internal.h"

namespace esp {
namespace {

using detail::decodeStub;

TEST(StubTest, BundledStub) {
  auto size = StubSize();
  ASSERT_TRUE(size) << size.error().message();
  // Code plus data: 6084 bytes.
  EXPECT_EQ(*size, 5880 + 204);

  auto stub = BundledStub();
  ASSERT_TRUE(stub) << stub.error().message();
  EXPECT_EQ(stub->Text.size(), 5880u);
  EXPECT_EQ(stub->Data.size(), 204u);
  // Code runs from the chip's instruction RAM, data sits in its data RAM, and
  // the entry point lies inside the code.
  EXPECT_EQ(stub->TextStart, 0x40380000u);
  EXPECT_EQ(stub->DataStart, 0x3FC96D68u);
  EXPECT_GE(stub->Entry, stub->TextStart);
  // The end is exclusive, so an entry just past the last code byte fails.
  EXPECT_LT(stub->Entry, stub->TextStart + stub->Text.size());
}

// Covers the upper address limit, both lengths of Base64 padding and an extra key, "bss_start",
// which the decoder ignores. 1077411844 is 0x40380004, four bytes past text_start.
TEST(StubTest, Decode) {
  auto s = decodeStub(
      R"({"entry": 1077411844, "text": "AAEC/w==", "text_start": 1077411840, "data": "Zm9vYg==", "data_start": 4294967295, "bss_start": 1})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Entry, 0x40380004u);
  // The length is given because the first byte is NUL, which would otherwise end the literal at
  // once.
  EXPECT_EQ(s->Text, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(s->TextStart, 0x40380000u);
  EXPECT_EQ(s->Data, "foob");
  EXPECT_EQ(s->DataStart, 0xFFFFFFFFu);

  // One "=" leaves two bytes, and an address of 0 is accepted.
  EXPECT_EQ(decodeStub(R"({"entry": 0, "text": "Zm9v", "text_start": 0, "data": "Zm8=", "data_start": 0})")->Data,
            "fo");
}

// Each JSON object here has a single fault, so its message can't come from another field.
// "Zm==Zm9v" has a valid length of 8 and fails for the padding in its first group.
TEST(StubTest, DecodeRefusals) {
  struct Case {
    std::string name, json, message;
  } cases[] = {
      {"not JSON", "{", ""},
      {"not an object", "[]", "flasher stub: not a JSON object"},
      {"no entry", R"({"text": "Zm9v", "text_start": 0, "data": "Zm9v", "data_start": 0})",
       "flasher stub: \"entry\" is not a 32-bit address"},
      {"negative address", R"({"entry": 0, "text": "Zm9v", "text_start": -1, "data": "Zm9v", "data_start": 0})",
       "flasher stub: \"text_start\" is not a 32-bit address"},
      {"address over 32 bits",
       R"({"entry": 0, "text": "Zm9v", "text_start": 0, "data": "Zm9v", "data_start": 4294967296})",
       "flasher stub: \"data_start\" is not a 32-bit address"},
      {"address as text", R"({"entry": "0", "text": "Zm9v", "text_start": 0, "data": "Zm9v", "data_start": 0})",
       "flasher stub: \"entry\" is not a 32-bit address"},
      {"no data", R"({"entry": 0, "text": "Zm9v", "text_start": 0, "data_start": 0})",
       "flasher stub: \"data\" is missing"},
      {"empty text", R"({"entry": 0, "text": "", "text_start": 0, "data": "Zm9v", "data_start": 0})",
       "flasher stub: \"text\" is empty"},
      {"Base64 length", R"({"entry": 0, "text": "Zm9", "text_start": 0, "data": "Zm9v", "data_start": 0})",
       "flasher stub: \"text\": invalid Base64: length is not a multiple of 4"},
      {"Base64 character", R"({"entry": 0, "text": "Zm9v", "text_start": 0, "data": "Zm-v", "data_start": 0})",
       "flasher stub: \"data\": invalid Base64 at offset 2"},
      {"padding inside", R"({"entry": 0, "text": "Zm==Zm9v", "text_start": 0, "data": "Zm9v", "data_start": 0})",
       "flasher stub: \"text\": invalid Base64 at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = decodeStub(c.json);
    ASSERT_FALSE(r) << c.name;
    // An empty message means that any error will do: the wording for broken JSON is the parser's
    // own.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace esp
