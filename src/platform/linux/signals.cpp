// Stop requests: SIGINT and SIGTERM are blocked in every thread the program
// starts, and a thread of their own reads them from a signalfd, so no
// thread's system call is interrupted, whatever the build does with signal
// delivery. Libraries may start threads before main (the web engine does)
// whose mask lets the signals in; for those a handler passes the request on
// to the same waiting thread through an eventfd.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace platform {

namespace {

// Written by the handler; only ever set once, before the handler is.
int forwardFd = -1;

void forward(int) {
  const int saved = errno;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(forwardFd, &one, sizeof one);
  errno = saved;
}

class SignalThread : public StopSignals {
 public:
  SignalThread(int signals, int wake) : signals_(signals), wake_(wake) {}

  ~SignalThread() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    ::close(signals_);
    ::close(wake_);
  }

  void Wait() override {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.wait(lock, [&] { return stopped_; });
  }

 private:
  void run() {
    pollfd fds[3] = {{signals_, POLLIN, 0}, {forwardFd, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      bool stop = false;
      signalfd_siginfo info{};
      if (fds[0].revents != 0) stop = ::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
      uint64_t count = 0;
      if (fds[1].revents != 0) stop = ::read(forwardFd, &count, sizeof count) == sizeof count || stop;
      if (stop) {
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_all();
      }
    }
  }

  const int signals_;
  const int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<StopSignals>> StopSignals::Block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return base::Fail(base::ErrnoError("sigmask", rc));
  if (forwardFd < 0) {
    forwardFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // kept for the process's life
    if (forwardFd < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  }
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  int signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) return base::Fail(base::ErrnoError("signalfd", errno));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(signals);
    return base::Fail(base::ErrnoError("eventfd", err));
  }
  return std::unique_ptr<StopSignals>(new SignalThread(signals, wake));
}

}  // namespace platform
