// The sealing key on a machine without a Secret Service: the key file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/secrets.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// Points $XDG_DATA_HOME at a test folder and hides any session bus for the
// test's length.
class KeyFileTest : public testing::Test {
 protected:
  // Both values are saved before either is changed. With no bus address UserSecretKey skips the
  // Secret Service and goes to the key file, so the user's real key is neither read nor replaced.
  void SetUp() override {
    save("XDG_DATA_HOME", data_);
    save("DBUS_SESSION_BUS_ADDRESS", bus_);
    ::setenv("XDG_DATA_HOME", dir_.Path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    restore("XDG_DATA_HOME", data_);
    restore("DBUS_SESSION_BUS_ADDRESS", bus_);
  }
  // An unset variable leaves the optional empty, which restore turns back into unset rather than
  // into an empty string.
  static void save(const char* name, std::optional<std::string>& out) {
    if (const char* v = std::getenv(name)) out = v;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::string keyFile() const { return dir_ / "Brenvik/AI Solvenar Plays/session.key"; }

  support::TempDir dir_{"secrets-test"};
  std::optional<std::string> data_, bus_;
};

TEST_F(KeyFileTest, MadeOnceOwnerOnlyAndKept) {
  // This has to come first, since the later calls leave a key file behind.
  EXPECT_FALSE(UserSecretKey(false)) << "no key is made unless asked";
  struct stat st {};
  EXPECT_NE(::stat(keyFile().c_str(), &st), 0);

  auto first = UserSecretKey(true);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "Brenvik/AI Solvenar Plays").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the key's folder is the user's alone";
  EXPECT_NE(*first, SecretKey{}) << "a random key, not zeros";

  // UserSecretKey keeps nothing in memory, so this reads the key back from the file and proves
  // that it was stored.
  auto again = UserSecretKey(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto created = UserSecretKey(true);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, *first) << "an existing key is never replaced";
}

TEST_F(KeyFileTest, DamagedKeyFileFails) {
  // The text does not decode to a key of full size. Even with create set, that error is returned
  // before a new key is made, so a damaged file is reported and not overwritten.
  dir_.Write("Brenvik/AI Solvenar Plays/session.key", "short");
  auto key = UserSecretKey(true);
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message().find("damaged"), std::string::npos) << key.error().message();
}

}  // namespace
}  // namespace platform
