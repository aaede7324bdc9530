// Stop requests on Windows. The control events are raised for real in a
// child process with a console of its own (never shown), so that they reach
// no other process; the handler's waiting on a close, which no call can
// raise, is tried on the handler directly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/internal.h"
#include "platform/windows/test_support.h"
#include "support/wait_for.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::Child;

// The child's exit code after it raised `event` in its console and waited
// for it: 0 when the wait ended. With `ignoring`, the child starts with
// Ctrl-C ignored, as a child of a program that ignores it does.
std::optional<DWORD> raiseInChild(DWORD event, bool ignoring = false) {
  if (ignoring) ::SetConsoleCtrlHandler(nullptr, TRUE);
  Child child({"child", "raise", std::to_string(event)}, CREATE_NO_WINDOW);
  if (ignoring) ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!child.Started()) return {};
  return child.Wait();
}

TEST(StopSignals, CtrlCEndsTheWait) {
  EXPECT_EQ(raiseInChild(CTRL_C_EVENT), 0u);
  EXPECT_EQ(raiseInChild(CTRL_C_EVENT, true), 0u) << "when started with Ctrl-C ignored";
}

TEST(StopSignals, CtrlBreakEndsTheWait) {
  const auto code = raiseInChild(CTRL_BREAK_EVENT);
  if (code == 4u) GTEST_SKIP() << "Ctrl-Break cannot be raised in a console here (Wine refuses it)";
  EXPECT_EQ(code, 0u);
}

TEST(StopSignals, EachEventEndsTheWait) {
  for (DWORD type : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(type);
    auto stop = StopSignals::Block();
    ASSERT_TRUE(stop.has_value()) << stop.error().message();
    // Before the wait, as an event may come while the program starts.
    EXPECT_TRUE(HandleConsoleEvent(type, 0ms));
    (*stop)->Wait();
    (*stop)->Wait();  // a second wait returns at once
  }
}

TEST(StopSignals, OthersAndUnclaimedEventsGoToTheDefault) {
  EXPECT_FALSE(HandleConsoleEvent(CTRL_C_EVENT, 0ms)) << "with nobody to take it";
  auto stop = StopSignals::Block();
  ASSERT_TRUE(stop.has_value());
  EXPECT_FALSE(HandleConsoleEvent(42, 0ms));
  EXPECT_FALSE(StopSignals::Block().has_value()) << "a second taker while the first lives";
  stop->reset();
  EXPECT_FALSE(HandleConsoleEvent(CTRL_C_EVENT, 0ms));
}

// On a close the handler returns only once the program is done, that is
// when the StopSignals object goes; Windows ends the program right after.
TEST(StopSignals, CloseWaitsForTheShutdown) {
  auto stop = StopSignals::Block();
  ASSERT_TRUE(stop.has_value());
  constexpr auto kGrace = 60s;
  std::atomic<bool> returned{false};
  BOOL handled = FALSE;
  auto start = std::chrono::steady_clock::now();
  std::thread handler([&] {
    handled = HandleConsoleEvent(CTRL_CLOSE_EVENT, kGrace);
    returned = true;
  });
  (*stop)->Wait();
  // A handler that did not wait returns at once; this one cannot return
  // before the object goes, however long the look takes.
  EXPECT_FALSE(support::WaitFor([&] { return returned.load(); }, 200ms)) << "returned before the shutdown";
  stop->reset();
  handler.join();
  EXPECT_TRUE(handled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGrace) << "released by the grace, not by the shutdown";
}

TEST(StopSignals, CloseWaitsNoLongerThanTheGrace) {
  auto stop = StopSignals::Block();
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(HandleConsoleEvent(CTRL_CLOSE_EVENT, 20ms));  // returns although the object lives
  (*stop)->Wait();
}

}  // namespace
}  // namespace platform
