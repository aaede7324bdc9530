// Latency of the state document under the interface's polling, the cost of
// that polling to a running sync, and the program's memory and threads. The
// real program runs headless against the fake community site; every figure
// is printed next to its bound. With -compare, another build of the program
// (the last release, say) is measured in the same run, each phase right
// after this build's, so that both see the same machine load.
//
//   state-bench [-plays 1200] [-pollers 20] [-rhythm 700] [-rounds 3] [-compare PROGRAM]
//
// Per program, three fresh state folders and libraries:
//  1. idle: resident memory and threads once settled, then pollers back to
//     back for 2 s; then a sync with the same pollers back to back;
//  2. a sync with no poller but the one that watches for its end;
//  3. a sync with the pollers at the interface's rhythm (a poll every
//     -rhythm ms each); its time against 2. is the cost of the polling.
// 2. and 3. take turns -rounds times, and their median times are compared:
// a sync of the fake site takes seconds, and one pair alone says more about
// the machine's other work than about the polling.

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/json.h"
#include "fakes/site.h"
#include "measure.h"
#include "support/build_path.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kP99BoundMs = 5;        // idle and during a sync
constexpr double kMaxBoundMs = 100;      // no answer slower, new connections included
constexpr double kSlowdownBound = 0.10;  // a sync polled at the interface's rhythm
constexpr int64_t kIdleRSSBoundKiB = 25 * 1024;
constexpr int64_t kPeakRSSBoundKiB = 80 * 1024;

struct Latencies {
  std::vector<double> polls;  // kept-alive polls after the first, sorted
  double firstMax = 0;        // the slowest first poll, which opens its connection
  int64_t failures = 0;

  double Max() const { return std::max(firstMax, polls.empty() ? 0.0 : polls.back()); }
};

// One run of the program on a fresh state folder and library.
class App {
 public:
  App(const std::string& bin, const std::string& root, const std::string& origin)
      : root_(root),
        process_(bin, {"-headless", "-listen", "127.0.0.1:0", "-state-dir", root + "/state", "-origin", origin},
                 root + "/app.err") {}

  std::optional<std::string> Start() {
    const std::string line = process_.ReadLine().value_or("");
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(^.* http://127\.0\.0\.1:(\d+)/$)"))) {
      return "no announcement: " + line;
    }
    port_ = std::stoi(m[1]);
    control_.emplace("127.0.0.1", port_);
    auto index = control_->Get("/");
    if (!index || !std::regex_search(index->body, m, std::regex("plays-token\" content=\"([0-9a-f]{48})\""))) {
      return "no token on the index page";
    }
    auth_ = {{"X-Plays-Token", m[1]}};
    base::Json setBody = {{"dir", root_ + "/lib"}};
    auto set = control_->Post("/api/library/set", auth_, setBody.dump(), "application/json");
    if (!set || set->status != 200) return "library/set failed";
    // Settled after start-up and the library switch.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::nullopt;
  }

  pid_t Pid() const { return process_.Pid(); }
  int64_t Threads() const { return bench::StatusKiB(process_.Pid(), "Threads"); }

  // `pollers` clients, each on its own kept-alive connection, poll every
  // `interval` ms (0: back to back) from when all are connected until `stop`.
  // They connect all at once: the listener must take them without delay.
  Latencies Poll(int64_t pollers, int64_t interval, const std::atomic<bool>& stop, std::latch& ready) {
    std::mutex mu;
    Latencies all;
    std::vector<std::thread> threads;
    for (int64_t i = 0; i < pollers; ++i) {
      threads.emplace_back([&] {
        httplib::Client c("127.0.0.1", port_);
        c.set_keep_alive(true);
        std::vector<double> mine;
        int64_t failed = 0;
        auto once = [&]() -> std::optional<double> {
          auto t0 = Clock::now();
          auto res = c.Get("/api/state", auth_);
          if (!res || res->status != 200) {
            ++failed;
            return std::nullopt;
          }
          return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        };
        const double first = once().value_or(0);
        ready.count_down();
        ready.wait();
        while (!stop) {
          if (auto ms = once()) mine.push_back(*ms);
          if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        }
        std::lock_guard lock(mu);
        all.polls.insert(all.polls.end(), mine.begin(), mine.end());
        all.firstMax = std::max(all.firstMax, first);
        all.failures += failed;
      });
    }
    for (auto& t : threads) t.join();
    std::sort(all.polls.begin(), all.polls.end());
    return all;
  }

  // Runs a sync to its end, watching for it every 100 ms; its time in
  // seconds, or nothing when it failed.
  std::optional<double> Sync(std::string& phase) {
    const auto started = Clock::now();
    auto start = control_->Post("/api/sync/start", auth_, "", "application/json");
    if (!start || start->status != 200) return std::nullopt;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto res = control_->Get("/api/state", auth_);
      if (!res) continue;
      auto doc = base::ParseJSON(res->body);
      if (!doc) continue;
      const base::Json sync = (*doc)["sync"];
      if (!sync.value("running", true)) {
        phase = sync.value("phase", "?");
        return std::chrono::duration<double>(Clock::now() - started).count();
      }
      if (Clock::now() - started > std::chrono::minutes(10)) return std::nullopt;
    }
  }

  void Stop() { process_.Stop(SIGTERM); }

 private:
  std::string root_;
  Process process_;
  int port_ = 0;
  std::optional<httplib::Client> control_;
  httplib::Headers auth_;
};

struct Figures {
  Latencies idle, busy;  // back-to-back pollers: idle, during a sync
  std::vector<double> syncAlone, syncPolled;
  int64_t idleRSS = 0, threads = 0;
  int64_t peakBusy = 0, peakAlone = 0, peakPolled = 0;  // resident memory during each sync
  std::string phases;
};

// A sync of `app`, with pollers (none when `pollers` is 0) for its whole time.
std::optional<double> syncWith(App& app, int64_t pollers, int64_t interval, Latencies* latencies, int64_t& peak,
                               std::string& phase) {
  std::atomic<bool> stop{false};
  std::latch ready(pollers + 1);
  Latencies got;
  std::thread polling([&] {
    if (pollers > 0) got = app.Poll(pollers, interval, stop, ready);
  });
  if (pollers > 0) ready.arrive_and_wait();
  bench::PeakRSS rss(app.Pid(), std::chrono::milliseconds(20));
  auto seconds = app.Sync(phase);
  peak = rss.Stop();
  stop = true;
  polling.join();
  if (latencies) *latencies = std::move(got);
  return seconds;
}

enum class Phase { IdleAndBusy, Alone, Polled };

std::optional<std::string> runPhase(Phase phase, const std::string& bin, const std::string& origin, int64_t pollers,
                                    int64_t rhythm, Figures& f) {
  support::TempDir tmp("state-bench");
  App app(bin, tmp.Path(), origin);
  if (auto err = app.Start()) return err;
  std::string done;
  std::optional<double> seconds;
  switch (phase) {
    case Phase::IdleAndBusy: {
      f.idleRSS = bench::StatusKiB(app.Pid(), "VmRSS");
      f.threads = app.Threads();
      std::atomic<bool> stop{false};
      std::latch ready(pollers + 1);
      std::thread idle([&] { f.idle = app.Poll(pollers, 0, stop, ready); });
      ready.arrive_and_wait();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      stop = true;
      idle.join();
      seconds = syncWith(app, pollers, 0, &f.busy, f.peakBusy, done);
      break;
    }
    case Phase::Alone: {
      int64_t peak = 0;
      seconds = syncWith(app, 0, 0, nullptr, peak, done);
      f.peakAlone = std::max(f.peakAlone, peak);
      f.syncAlone.push_back(seconds.value_or(0));
      break;
    }
    case Phase::Polled: {
      int64_t peak = 0;
      seconds = syncWith(app, pollers, rhythm, nullptr, peak, done);
      f.peakPolled = std::max(f.peakPolled, peak);
      f.syncPolled.push_back(seconds.value_or(0));
      break;
    }
  }
  app.Stop();
  if (!seconds) return "the sync failed or did not end within 10 minutes";
  f.phases += (f.phases.empty() ? "" : ", ") + done;
  return std::nullopt;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

const char* verdict(bool within) { return within ? "within" : "OVER"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return bench::Percentile(v, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t plays = 1200, pollers = 20, rhythm = 700, rounds = 3;
  std::string compare;
  base::Flags flags("state-bench");
  flags.Int("plays", &plays, 1200, "Plays in the fake site's catalogue");
  flags.Int("pollers", &pollers, 20, "Concurrent pollers of /api/state, each on its own kept-alive connection");
  flags.Int("rhythm", &rhythm, 700, "The interface's pause between one poller's requests in ms");
  flags.Int("rounds", &rounds, 3, "Unpolled and polled syncs per program, taking turns");
  flags.String("compare", &compare, "", "Another build of the program to measure in the same run");
  if (auto status = flags.Parse(argc, argv)) return *status;

  auto site = fakes::Site::Start({.plays = static_cast<int>(plays)});
  if (!site) {
    std::fprintf(stderr, "state-bench: %s\n", site.error().message().c_str());
    return 1;
  }
  // The site makes every firmware image once, on the first catalogue call:
  // before any measured sync.
  (*site)->Records();
  std::vector<std::string> bins = {BuildPath(SOLVENAR_BIN)};
  if (!compare.empty()) bins.push_back(compare);
  std::vector<Figures> figures(bins.size());
  const std::string loadBefore = loadAverage();
  std::vector<Phase> phases = {Phase::IdleAndBusy};
  for (int64_t r = 0; r < rounds; ++r) {
    phases.push_back(Phase::Alone);
    phases.push_back(Phase::Polled);
  }
  for (Phase phase : phases) {
    for (size_t i = 0; i < bins.size(); ++i) {
      if (auto err = runPhase(phase, bins[i], (*site)->Origin(), pollers, rhythm, figures[i])) {
        std::fprintf(stderr, "state-bench: %s: %s\n", bins[i].c_str(), err->c_str());
        return 1;
      }
    }
  }

  std::printf("state-bench: %lld plays, %lld kept-alive pollers; load average %s before, %s after\n",
              static_cast<long long>(plays), static_cast<long long>(pollers), loadBefore.c_str(),
              loadAverage().c_str());
  for (size_t i = 0; i < bins.size(); ++i) {
    const Figures& f = figures[i];
    std::printf("\n%s%s (syncs: %s)\n", bins[i].c_str(), i == 0 ? "" : " (compared)", f.phases.c_str());
    auto latency = [&](const char* what, const Latencies& l) {
      const double p99 = bench::Percentile(l.polls, 0.99);
      std::printf(
          "  GET /api/state %-28s %7zu polls: median %6.2f ms, p99 %6.2f ms (bound %.0f ms: %s), max %7.2f ms "
          "(bound %.0f ms: %s; first polls on new connections: max %.2f ms), %lld failed\n",
          what, l.polls.size(), bench::Percentile(l.polls, 0.5), p99, kP99BoundMs, verdict(p99 < kP99BoundMs), l.Max(),
          kMaxBoundMs, verdict(l.Max() < kMaxBoundMs), l.firstMax, static_cast<long long>(l.failures));
    };
    latency("idle, back to back, 2 s:", f.idle);
    latency("during a sync, back to back:", f.busy);
    const double alone = median(f.syncAlone), polled = median(f.syncPolled);
    const double slowdown = alone > 0 ? polled / alone - 1 : 0;
    std::printf(
        "  sync time (median of %lld): %.2f s unpolled, %.2f s polled every %lld ms by %lld clients: slowdown %+.1f %% "
        "(bound %.0f %%: %s)\n",
        static_cast<long long>(rounds), alone, polled, static_cast<long long>(rhythm), static_cast<long long>(pollers),
        slowdown * 100, kSlowdownBound * 100, verdict(slowdown < kSlowdownBound));
    std::printf("  resident memory idle: %.1f MiB (bound %.0f MiB: %s); threads idle: %lld\n", bench::MiB(f.idleRSS),
                bench::MiB(kIdleRSSBoundKiB), verdict(f.idleRSS < kIdleRSSBoundKiB), static_cast<long long>(f.threads));
    const int64_t peak = std::max(f.peakAlone, f.peakPolled);
    std::printf(
        "  resident memory peak during a sync (VmRSS every 20 ms): %.1f MiB unpolled or at the rhythm (bound %.0f MiB: "
        "%s), %.1f MiB under back-to-back pollers\n",
        bench::MiB(peak), bench::MiB(kPeakRSSBoundKiB), verdict(peak < kPeakRSSBoundKiB), bench::MiB(f.peakBusy));
  }
  return 0;
}
