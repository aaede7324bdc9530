/*
 * Exercises contexts through their public calls: cancellation passing from parent to child,
 * deadlines, waits across threads and callback removal. The long waits are upper limits that a
 * passing run does not reach.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndRunsCallbacksOnce) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  child->OnDone([&] { ++calls; });
  EXPECT_FALSE(child->Done());
  // The child's callback runs on this thread inside Cancel, so the count can be checked without
  // waiting.
  parent->Cancel();
  parent->Cancel(Error("again"));  // the first reason stays
  ASSERT_TRUE(child->Done());
  EXPECT_TRUE(child->Err()->Is(ErrCanceled));
  EXPECT_TRUE(parent->Err()->Is(ErrCanceled));
  EXPECT_EQ(calls, 1);
  // A callback added after the end runs at once.
  child->OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

// Ending passes downwards only: the parent holds a callback for the child, not the reverse.
TEST(Context, CancellingChildLeavesParentRunning) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  child->Cancel(Error("stop"));
  EXPECT_EQ(child->Err()->message(), "stop");
  EXPECT_FALSE(parent->Done());
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  auto ctx = Context::WithTimeout(Context::Background(), 30ms);
  // True means the context ended; false would mean 5 seconds went by first.
  EXPECT_TRUE(ctx->Wait(5s));
  EXPECT_TRUE(ctx->Err()->Is(ErrDeadlineExceeded));
  // A child never outlives its parent's deadline.
  auto parent = Context::WithTimeout(Context::Background(), 1h);
  auto child = Context::WithTimeout(parent, 2h);
  // Equal because the child takes over the parent's earlier time point instead of its own 2 hours.
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  // A deadline already past ends the context at once.
  EXPECT_TRUE(Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s)->Done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_TRUE(ctx->Wait(10s));
  // Sleep is the opposite of Wait: false means it was cut short.
  EXPECT_FALSE(ctx->Sleep(1ms)) << "sleep on an ended context returns at once";
  t.join();
  // Nothing here ends the background context, so the wait runs out and returns false.
  EXPECT_FALSE(Context::Background()->Wait(1ms));
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto ctx = Context::WithCancel(Context::Background());
  bool ran = false;
  auto id = ctx->OnDone([&] { ran = true; });
  // Must come before Cancel, which takes the whole callback list when it starts.
  ctx->RemoveOnDone(id);
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace base
