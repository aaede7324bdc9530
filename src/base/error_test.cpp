/*
 * Checks that messages, payloads, codes and identity survive wrapping and the builder calls.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrSentinel("sentinel");

struct StatusPayload {
  int status;
};

TEST(Error, WrapKeepsChainAndMessage) {
  // The payload sits two wraps deep, so finding it takes a walk along the whole chain.
  Error inner = Error("disk full").WithPayload(StatusPayload{507});
  Error outer = Error::Wrap(Error::Wrap(inner, "write index"), "sync");
  EXPECT_EQ(outer.message(), "sync: write index: disk full");
  ASSERT_NE(outer.As<StatusPayload>(), nullptr);
  EXPECT_EQ(outer.As<StatusPayload>()->status, 507);
  EXPECT_EQ(outer.As<int>(), nullptr);
}

TEST(Error, IsComparesIdentityNotText) {
  EXPECT_TRUE(Error::Wrap(ErrSentinel, "outer").Is(ErrSentinel));
  EXPECT_TRUE(ErrSentinel.WithCode("x").Is(ErrSentinel)) << "a builder copy stays the same error";
  // Equal text is not enough, as each construction makes its own identity.
  EXPECT_FALSE(Error("sentinel").Is(ErrSentinel));
  EXPECT_TRUE(Error("other").WithCause(ErrSentinel).Is(ErrSentinel));
}

TEST(Error, CodeIsNearestAlongChain) {
  Error coded = Error::Coded("network", Error("timeout"));
  EXPECT_EQ(coded.message(), "timeout");
  EXPECT_EQ(Error::Wrap(coded, "page").code(), "network");
  // The outer "busy" hides the "network" of its cause, while the plain wrap above has no code and
  // lets it show.
  EXPECT_EQ(Error::Coded("busy", "a task runs").WithCause(coded).code(), "busy");
  EXPECT_EQ(Error("plain").code(), "");
}

TEST(Error, ErrnoErrorCarriesErrc) {
  Error e = ErrnoError("open /x", ENOENT);
  // The wording after the prefix comes from the system's strerror, so this line depends on the
  // platform.
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  ASSERT_NE(e.As<std::errc>(), nullptr);
  EXPECT_EQ(*e.As<std::errc>(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace base
