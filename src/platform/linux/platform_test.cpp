#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace {

int threadNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// The lower priority belongs to the thread that asked and to the threads it
// starts, never to the rest of the program.
TEST(LowerThreadPriority, StaysWithTheThreadAndItsChildren) {
  const int before = threadNice();
  if (before >= 19) GTEST_SKIP() << "the test runs at the lowest priority already";
  int lowered = before, child = before;
  std::thread([&] {
    platform::LowerThreadPriority();
    lowered = threadNice();
    std::thread([&] { child = threadNice(); }).join();
  }).join();
  EXPECT_GT(lowered, before);
  EXPECT_EQ(child, lowered);
  EXPECT_EQ(threadNice(), before) << "the calling program's thread kept its priority";
}

}  // namespace
