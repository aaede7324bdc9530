// The emulator served on a pseudo-terminal, for programs that open it as a
// serial port (Linux only).

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "fakes/esp_emulator.h"

namespace fakes {

using namespace std::chrono_literals;
using Time = EspChip::Time;

namespace {

// The termios speed of the rates a chip may be told to use (0: another).
speed_t termiosSpeed(int baud) {
  static constexpr std::pair<int, speed_t> kSpeeds[] = {
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},   {921600, B921600},
      {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000},
  };
  for (auto [rate, speed] : kSpeeds) {
    if (rate == baud) return speed;
  }
  return 0;
}

// Whether the host's side of the pseudo-terminal is set to `baud` (the
// master shares the device's line settings).
bool hostAt(int master, int baud) {
  struct termios tio {};
  speed_t want = termiosSpeed(baud);
  return want != 0 && ::tcgetattr(master, &tio) == 0 && ::cfgetospeed(&tio) == want;
}

}  // namespace

base::Result<std::unique_ptr<EspPtyServer>> EspPtyServer::Start(std::shared_ptr<EspChip> chip, PtyOptions options) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return base::Fail(base::ErrnoError("posix_openpt", errno));
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    int err = errno;
    ::close(master);
    return base::Fail(base::ErrnoError("unlock pseudo-terminal", err));
  }
  // Raw from the start: an echoing line discipline would hand the chip's
  // own output back to it before the host configures the port.
  struct termios tio {};
  if (::tcgetattr(master, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(master, TCSANOW, &tio);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(master);
    return base::Fail(base::ErrnoError("eventfd", err));
  }
  std::unique_ptr<EspPtyServer> s(new EspPtyServer());
  s->chip_ = std::move(chip);
  s->opt_ = options;
  s->master_ = master;
  s->wake_ = wake;
  s->path_ = ::ptsname(master);
  // The host's opens and closes of the device, in order (the master side
  // reports a hang-up only while nobody has the device open, which a quick
  // close and reopen slips past).
  s->notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->notify_ < 0 ||
      ::inotify_add_watch(s->notify_, s->path_.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    return base::Fail(base::ErrnoError("watch " + s->path_, errno));
  }
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

EspPtyServer::~EspPtyServer() {
  Stop();
  if (master_ >= 0) ::close(master_);
  if (wake_ >= 0) ::close(wake_);
  if (notify_ >= 0) ::close(notify_);
}

bool EspPtyServer::Vanished() const { return vanished_; }

void EspPtyServer::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
  thread_.join();
}

void EspPtyServer::run() {
  using Clock = EspChip::Clock;
  constexpr auto kReadAhead = 10ms;
  int opens = 0;  // the host's descriptors on the device
  bool sawBytes = false;
  Time openAt = Clock::now();
  // A session that ended in download mode: when it ended, and whether the
  // next session (if soon enough) may be the same client back at a new rate.
  std::optional<Time> closedAt;
  bool maybeReopen = false;
  Time inFree{};
  uint64_t received = 0;
  std::string pending;
  uint8_t buf[4096];

  // The host's hard reset that leaving stood for.
  auto leftDownload = [&] {
    if (!closedAt) return;
    chip_->Restart(chip_->options().stickyDownload >= 1 ? EspChip::Mode::ROM : EspChip::Mode::App, *closedAt);
    closedAt.reset();
  };

  // Hands host bytes to the chip, arriving one after another at line speed.
  auto receive = [&](size_t n, Time now) {
    if (!sawBytes) {
      sawBytes = true;
      // The same client back at the rate it had the chip change to has only
      // changed its speed: the chip runs on as it was.
      int rate = chip_->baud();
      bool reopened = closedAt && maybeReopen && rate != kROMRate && hostAt(master_, rate);
      if (reopened) {
        closedAt.reset();
      } else {
        leftDownload();
        // A host that kept quiet after opening ran a reset sequence we cannot see.
        if (now - openAt >= opt_.resetGap) chip_->Restart(EspChip::Mode::ROM, openAt);
      }
    }
    auto bt = chip_->byteTimeFor(chip_->baud());
    Time start = std::max(now, inFree);
    chip_->Receive({reinterpret_cast<char*>(buf), n}, start, bt, chip_->baud());
    inFree = start + bt * static_cast<int64_t>(n);
    received += n;
  };

  auto sessionEnded = [&](Time now) {
    // Bytes still waiting are left alone: events are seen late, and what
    // waits may already come from the host's next session.
    pending.clear();
    chip_->Discard(now + std::chrono::hours(1));
    if (!sawBytes) {
      // Opened and closed in silence: only a reset sequence does that.
      closedAt.reset();
      chip_->Restart(EspChip::Mode::ROM, now);
      return;
    }
    auto mode = chip_->mode();
    if (mode == EspChip::Mode::ROM || mode == EspChip::Mode::Stub) {
      // The host's hard reset cannot be seen either; leaving is taken for
      // one, unless the host comes straight back to go on (decided when it
      // next speaks, or when the reopen window has passed).
      closedAt = now;
    }
  };

  while (!stop_) {
    Time now = Clock::now();
    if (closedAt && opens == 0 && now - *closedAt > opt_.reopenWindow) leftDownload();
    chip_->Tick(now);
    if (pending.empty()) {
      size_t n = chip_->Take(now, chip_->baud(), buf);
      pending.assign(reinterpret_cast<char*>(buf), n);
    }
    if (!pending.empty() && opens > 0) {
      ssize_t w = ::write(master_, pending.data(), pending.size());
      if (w > 0) {
        pending.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN) {
        pending.clear();
      }
    }

    // Wait for host bytes (no faster than the line brings them), for room
    // to write, for the next byte the chip sends, for an open or a close,
    // or for Stop.
    // The model times each byte itself, so reading a little ahead of the
    // line keeps it busy without letting it run faster than the line.
    bool inputReady = opens > 0 && now + kReadAhead >= inFree;
    struct pollfd fds[3] = {{master_, 0, 0}, {notify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (inputReady) fds[0].events |= POLLIN;
    if (!pending.empty() && opens > 0) fds[0].events |= POLLOUT;
    auto waitUntil = now + 20ms;
    if (closedAt && opens == 0) waitUntil = std::min(waitUntil, *closedAt + opt_.reopenWindow);
    if (opens > 0 && !inputReady) waitUntil = std::min(waitUntil, inFree - kReadAhead);
    if (pending.empty()) {
      if (auto next = chip_->NextByteAt()) waitUntil = std::min(waitUntil, *next);
    }
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(waitUntil - now).count());
    // While nobody has the device open the master reports a hang-up at once:
    // leave it out of the wait then.
    int rc = ::poll(opens > 0 ? fds : fds + 1, opens > 0 ? 3 : 2, std::max(timeout, 0));
    if (rc < 0 && errno != EINTR) break;
    if (fds[2].revents) break;
    now = Clock::now();

    if (fds[1].revents & POLLIN) {
      alignas(struct inotify_event) char events[4096];
      ssize_t len = ::read(notify_, events, sizeof events);
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(events + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_OPEN) {
          if (opens++ == 0) {
            openAt = now;
            sawBytes = false;
            maybeReopen = closedAt && now - *closedAt <= opt_.reopenWindow;
            if (!maybeReopen) leftDownload();
          }
        } else if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
          if (opens > 0 && --opens == 0) sessionEnded(now);
        }
      }
      continue;
    }
    if (opens == 0 || !(fds[0].revents & POLLIN)) continue;

    // Read about that much line time at once, so the pace follows the baud rate.
    auto bt = chip_->byteTimeFor(chip_->baud());
    size_t chunk = sizeof buf;
    if (bt.count() > 0) chunk = std::clamp<size_t>(static_cast<size_t>(kReadAhead / bt), 16, sizeof buf);
    ssize_t n = ::read(master_, buf, chunk);
    if (n <= 0) continue;
    receive(static_cast<size_t>(n), now);
    if (opt_.vanishAfter > 0 && received >= opt_.vanishAfter) {
      ::close(master_);
      master_ = -1;
      vanished_ = true;
      return;
    }
  }
}

}  // namespace fakes
