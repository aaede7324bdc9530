// Latency of the state document under the interface's polling while a sync
// runs, and the program's memory: the real program runs headless against the
// fake community site, and many pollers ask for "/api/state" over kept-alive
// loopback connections for the whole run.
//
//   state-bench [-plays 1200] [-pollers 20] [-interval 0]

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/json.h"
#include "fakes/site.h"
#include "measure.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

int fail(const std::string& message) {
  std::fprintf(stderr, "state-bench: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t plays = 1200, pollers = 20, interval = 0;
  base::Flags flags("state-bench");
  flags.Int("plays", &plays, 1200, "Plays in the fake site's catalogue");
  flags.Int("pollers", &pollers, 20, "Concurrent pollers of /api/state, each on its own kept-alive connection");
  flags.Int("interval", &interval, 0, "Pause between one poller's requests in ms (0: back to back)");
  if (auto status = flags.Parse(argc, argv)) return *status;

  support::TempDir tmp("state-bench");
  const std::string root = tmp.Path();

  auto site = fakes::Site::Start({.plays = static_cast<int>(plays)});
  if (!site) return fail(site.error().message());

  Process app(SOLVENAR_BIN,
              {"-headless", "-listen", "127.0.0.1:0", "-state-dir", root + "/state", "-origin", (*site)->Origin()},
              root + "/app.err");
  const std::string line = app.ReadLine().value_or("");
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(^.* http://127\.0\.0\.1:(\d+)/$)"))) {
    return fail("no announcement: " + line);
  }
  const int port = std::stoi(m[1]);
  const pid_t pid = app.Pid();

  httplib::Client control("127.0.0.1", port);
  auto index = control.Get("/");
  if (!index || !std::regex_search(index->body, m, std::regex("plays-token\" content=\"([0-9a-f]{48})\""))) {
    return fail("no token on the index page");
  }
  const httplib::Headers auth = {{"X-Plays-Token", m[1]}};

  base::Json setBody = {{"dir", root + "/lib"}};
  auto set = control.Post("/api/library/set", auth, setBody.dump(), "application/json");
  if (!set || set->status != 200) return fail("library/set failed");

  // Idle: settled after start-up and the library switch, before any sync.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t idleRSS = bench::StatusKiB(pid, "VmRSS");

  // Pollers, each on its own kept-alive connection, until `until`; the
  // latencies of their successful polls in ms. Each connection is opened
  // with one unmeasured poll and `ready` counts down once per poller, so
  // that the measurement starts with every connection in place: the
  // listener's backlog is small, and many connects at the same instant wait
  // for SYN retries (1 s) that say nothing about the state document.
  std::atomic<int64_t> failures{0};
  auto poll = [&](const std::atomic<bool>& until, std::latch& ready) {
    std::mutex latMu;
    std::vector<double> latencies;
    std::vector<std::thread> threads;
    std::mutex connectMu;  // one connect at a time
    for (int64_t i = 0; i < pollers; ++i) {
      threads.emplace_back([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        {
          std::lock_guard lock(connectMu);
          c.Get("/api/state", auth);
        }
        ready.count_down();
        ready.wait();
        std::vector<double> mine;
        while (!until) {
          auto t0 = Clock::now();
          auto res = c.Get("/api/state", auth);
          auto t1 = Clock::now();
          if (!res || res->status != 200) {
            ++failures;
          } else {
            mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          }
          if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        }
        std::lock_guard lock(latMu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    std::sort(latencies.begin(), latencies.end());
    return latencies;
  };
  // Baseline: the same pollers for 2 s with nothing running.
  std::atomic<bool> idleStop{false};
  std::vector<double> idleLatencies;
  std::latch idleReady(pollers + 1);
  std::thread idlePollers([&] { idleLatencies = poll(idleStop, idleReady); });
  idleReady.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  idleStop = true;
  idlePollers.join();

  // From here on: the sync, its pollers and the memory sampler.
  std::atomic<bool> stop{false};
  bench::PeakRSS peakRSS(pid, std::chrono::milliseconds(20));

  std::vector<double> latencies;
  std::latch syncReady(pollers + 1);
  std::thread syncPollers([&] { latencies = poll(stop, syncReady); });
  syncReady.arrive_and_wait();

  const auto started = Clock::now();
  auto start = control.Post("/api/sync/start", auth, "", "application/json");
  if (!start || start->status != 200) {
    stop = true;
    syncPollers.join();
    return fail("sync/start failed: " + (start ? start->body : std::string("no answer")));
  }
  base::Json sync;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto res = control.Get("/api/state", auth);
    if (!res) continue;
    auto doc = base::ParseJSON(res->body);
    if (!doc) continue;
    sync = (*doc)["sync"];
    if (!sync.value("running", true)) break;
    if (Clock::now() - started > std::chrono::minutes(10)) return fail("the sync did not end within 10 minutes");
  }
  const double syncSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  stop = true;
  syncPollers.join();
  const int64_t peak = std::max(idleRSS, peakRSS.Stop());
  const int64_t hwm = bench::StatusKiB(pid, "VmHWM");
  app.Stop(SIGTERM);

  if (latencies.empty()) return fail("no poll succeeded");
  std::printf("sync of %lld plays: phase %s in %.2f s\n", static_cast<long long>(plays),
              sync.value("phase", "?").c_str(), syncSeconds);
  std::printf("pollers: %lld, kept-alive, interval %lld ms\n", static_cast<long long>(pollers),
              static_cast<long long>(interval));
  std::printf("polls during the sync: %zu ok, %lld failed in all (%.0f per second)\n", latencies.size(),
              static_cast<long long>(failures.load()), static_cast<double>(latencies.size()) / syncSeconds);
  std::printf("GET /api/state during the sync: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              bench::Percentile(latencies, 0.5), bench::Percentile(latencies, 0.99), latencies.back());
  std::printf("GET /api/state idle (2 s before the sync, %zu polls): median %.2f ms, p99 %.2f ms\n",
              idleLatencies.size(), bench::Percentile(idleLatencies, 0.5), bench::Percentile(idleLatencies, 0.99));
  std::printf("resident memory: idle %.1f MiB, peak during sync %.1f MiB (VmRSS sampled every 20 ms), VmHWM %.1f MiB\n",
              bench::MiB(idleRSS), bench::MiB(peak), bench::MiB(hwm));
  return 0;
}
