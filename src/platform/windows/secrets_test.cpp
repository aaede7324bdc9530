#include <gtest/gtest.h>

#include "platform/seal.h"

namespace platform {
namespace {

TEST(Seal, OpensUnderItsOwnNameOnly) {
  struct Case {
    std::string name, value;
  } cases[] = {
      {"session", "sid=4f2a9c; Path=/"},  {"csrf", ""}, {"", "no name"}, {"bytes", std::string("\0\xff\x01 raw", 7)},
      {"long", std::string(100000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = SealForUser(c.name, c.value);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    if (!c.value.empty()) {
      EXPECT_EQ(sealed->find(c.value), std::string::npos) << "the value is not kept in the clear";
    }
    auto opened = OpenForUser(c.name, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, c.value);
    EXPECT_FALSE(OpenForUser(c.name + "2", *sealed).has_value()) << "opened under another name";
  }
}

TEST(Seal, SealingTwiceGivesDifferentBytes) {
  auto a = SealForUser("session", "same value");
  auto b = SealForUser("session", "same value");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
}

// A changed sealed value never opens as another value, and one whose
// encrypted part was changed (or cut) does not open at all. Changes to the
// header before it need not be refused everywhere: Wine, unlike Windows,
// opens a value whose master key name was changed (to the same value).
TEST(Seal, RefusesChangedBytes) {
  std::string value(256, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7);
  auto sealed = SealForUser("session", value);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_GT(sealed->size(), value.size());
  const size_t encrypted = sealed->size() - value.size();  // the data and its signature lie at the end
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string changed = *sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto opened = OpenForUser("session", changed);
    if (opened) {
      EXPECT_EQ(*opened, value) << "byte " << i << " changed, opens as another value";
    }
    if (i >= encrypted) {
      EXPECT_FALSE(opened.has_value()) << "byte " << i << " of the encrypted part changed, opens";
    }
  }
  EXPECT_FALSE(OpenForUser("session", sealed->substr(0, sealed->size() - 1)).has_value());
  EXPECT_FALSE(OpenForUser("session", "").has_value());
  EXPECT_FALSE(OpenForUser("session", "not sealed at all").has_value());
}

}  // namespace
}  // namespace platform
