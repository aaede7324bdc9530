// Stop requests reach their waiting thread whichever thread is busy, and no
// other thread is interrupted. Each case runs in a child process of its own
// (a death test), since it changes the process's signal mask.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Blocks the signals, starts worker threads (which inherit the mask) that
// keep sleeping in system calls, sends `sig` to the process from one of
// them and waits for it; ends the process with 0 when the wait returned and
// no worker's sleep was cut short. With `early`, a thread started before
// the signals were blocked (as a library's may be) is there to take them.
[[noreturn]] void stopWith(int sig, bool early) {
  std::atomic<bool> done{false};
  std::atomic<int> interrupted{0};
  auto worker = [&] {
    while (!done) {
      timespec t{0, 5000000}, left{};
      if (::nanosleep(&t, &left) != 0) ++interrupted;
    }
  };
  std::thread before;
  if (early) before = std::thread(worker);
  auto stop = StopSignals::Block();
  if (!stop) std::_Exit(2);
  std::thread a(worker), b(worker);
  std::thread sender([sig] {
    std::this_thread::sleep_for(20ms);
    ::kill(::getpid(), sig);
  });
  (*stop)->Wait();
  (*stop)->Wait();  // a second wait returns at once
  done = true;
  sender.join();
  a.join();
  b.join();
  if (before.joinable()) before.join();
  stop->reset();  // the waiting thread ends
  // The early thread's sleep is the one a signal may cut short: it took it.
  std::_Exit(interrupted <= (early ? 1 : 0) ? 0 : 3);
}

TEST(StopSignalsDeathTest, ReachTheirOwnThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool early : {false, true}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(testing::Message() << "signal " << sig << (early ? " with an early thread" : ""));
      EXPECT_EXIT(stopWith(sig, early), testing::ExitedWithCode(0), "");
    }
  }
}

// Without a waiter the signals stay blocked (pending): a program that waits
// on its own event loop instead takes them there after unblocking.
TEST(StopSignalsDeathTest, StayPendingUntilTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto stop = StopSignals::Block();
        if (!stop) std::_Exit(2);
        ::kill(::getpid(), SIGTERM);
        sigset_t pending;
        sigpending(&pending);
        std::_Exit(sigismember(&pending, SIGTERM) ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
