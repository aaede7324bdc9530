// The loopback listener of the real program (run headless) against hostile
// local clients, each figure printed next to its bound:
//  - GET /api/state on a new connection while slow clients trickle their
//    headers and silent connections crowd the listener;
//  - resident memory while a huge body is pushed at a request that is
//    refused from its header (wrong Host, no token, too large for the API);
//  - GET /api/state latency of kept-alive pollers with nothing else going on.
//
//   listener-bench [-slow 40] [-idle 300] [-trickle 1000] [-seconds 8] [-body 300] [-pollers 20]

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "measure.h"
#include "support/build_path.h"
#include "support/http_conn.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using support::HttpConn;

constexpr double kAnswerBoundMs = 100;    // GET /api/state, crowded or not
constexpr int64_t kBodyGrowthKiB = 2048;  // resident memory while a refused body arrives

int fail(const std::string& message) {
  std::fprintf(stderr, "listener-bench: %s\n", message.c_str());
  return 1;
}

int status(const std::optional<std::string>& answer) {
  return answer && answer->size() >= 12 ? std::stoi(answer->substr(9, 3)) : 0;
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

const char* verdict(bool within) { return within ? "within" : "OVER"; }

}  // namespace

int main(int argc, char** argv) {
  int64_t slowCount = 40, idleCount = 300, trickleMs = 1000, seconds = 8, bodyMB = 300, pollers = 20;
  base::Flags flags("listener-bench");
  flags.Int("slow", &slowCount, 40, "Clients sending their header one byte at a time");
  flags.Int("idle", &idleCount, 300, "Connections that send nothing");
  flags.Int("trickle", &trickleMs, 1000, "Pause between a slow client's header bytes in ms");
  flags.Int("seconds", &seconds, 8, "How long the crowded requests run (past the 5 s header limit)");
  flags.Int("body", &bodyMB, 300, "Size of the refused bodies in MB");
  flags.Int("pollers", &pollers, 20, "Kept-alive pollers of the last figure");
  if (auto code = flags.Parse(argc, argv)) return *code;

  support::TempDir tmp("listener-bench");
  // The community site is never needed; a closed port makes the update check end at once.
  Process app(
      BuildPath(SOLVENAR_BIN),
      {"-headless", "-listen", "127.0.0.1:0", "-state-dir", tmp.Path() + "/state", "-origin", "http://127.0.0.1:9"},
      tmp.Path() + "/app.err");
  const std::string line = app.ReadLine().value_or("");
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(^.* http://(127\.0\.0\.1:\d+)/$)"))) {
    return fail("no announcement: " + line);
  }
  const std::string addr = m[1];
  const pid_t pid = app.Pid();

  HttpConn first(addr);
  first.Send("GET / HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  const std::string index = first.Read().value_or("");
  if (!std::regex_search(index, m, std::regex("plays-token\" content=\"([0-9a-f]{48})\""))) {
    return fail("no token on the index page");
  }
  const std::string host = "Host: " + addr + "\r\n", token = "X-Plays-Token: " + m[1].str() + "\r\n";
  const std::string stateRequest = "GET /api/state HTTP/1.1\r\n" + host + token + "\r\n";
  bool allWithin = true;

  // 1. The crowd: slow clients trickle a long header (and start again when
  // cut off), silent connections are opened again when the listener drops them.
  {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> reopened{0};
    const std::string slowHeader =
        "GET /api/state HTTP/1.1\r\n" + host + "X-Slow: " + std::string(4096, 's') + "\r\n\r\n";
    std::thread crowd([&] {
      std::vector<HttpConn> slow, idle;
      std::vector<size_t> sent(static_cast<size_t>(slowCount), 0);
      for (int64_t i = 0; i < slowCount; ++i) slow.emplace_back(addr);
      for (int64_t i = 0; i < idleCount; ++i) idle.emplace_back(addr);
      auto nextByte = Clock::now();
      while (!stop) {
        const bool trickle = Clock::now() >= nextByte;
        if (trickle) nextByte += std::chrono::milliseconds(trickleMs);
        for (size_t i = 0; i < slow.size(); ++i) {
          if (!slow[i].Quiet()) {  // answered 408 or dropped
            slow[i] = HttpConn(addr);
            sent[i] = 0;
            ++reopened;
          }
          if (trickle && sent[i] < slowHeader.size() && slow[i].Send(slowHeader.substr(sent[i], 1))) ++sent[i];
        }
        for (auto& c : idle) {
          if (!c.Quiet()) {
            c = HttpConn(addr);
            ++reopened;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every crowd connection in place

    std::vector<double> latencies;
    int64_t failures = 0;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      const auto t0 = Clock::now();
      HttpConn c(addr);
      c.Send(stateRequest);
      if (status(c.Read(std::chrono::seconds(30))) == 200) {
        latencies.push_back(msSince(t0));
      } else {
        ++failures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    crowd.join();
    std::sort(latencies.begin(), latencies.end());
    const double worst = latencies.empty() ? 0 : latencies.back();
    const bool within = failures == 0 && !latencies.empty() && worst <= kAnswerBoundMs;
    allWithin &= within;
    std::printf(
        "GET /api/state on a new connection among %lld slow and %lld idle connections (%zu answered, %lld failed, "
        "%lld crowd connections reopened in %lld s):\n  median %.2f ms, p99 %.2f ms, max %.2f ms: %s the bound of "
        "%.0f ms\n",
        static_cast<long long>(slowCount), static_cast<long long>(idleCount), latencies.size(),
        static_cast<long long>(failures), static_cast<long long>(reopened.load()), static_cast<long long>(seconds),
        bench::Percentile(latencies, 0.5), bench::Percentile(latencies, 0.99), worst, verdict(within), kAnswerBoundMs);
  }

  // 2. Huge bodies at refused requests: the refusal comes from the header
  // alone, and what the client goes on sending is dropped as it arrives.
  {
    const uint64_t total = static_cast<uint64_t>(bodyMB) * 1000 * 1000;
    const std::string length = "Content-Length: " + std::to_string(total) + "\r\n";
    struct Case {
      const char* name;
      std::string header;
    } cases[] = {
        {"wrong Host, no token", "POST /api/settings HTTP/1.1\r\nHost: evil.example\r\n" + length + "\r\n"},
        {"no token", "POST /api/settings HTTP/1.1\r\n" + host + length + "\r\n"},
        {"token, over the API limit", "POST /api/settings HTTP/1.1\r\n" + host + token + length + "\r\n"},
    };
    const std::string chunk(1 << 20, 'x');
    for (const auto& c : cases) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled after the last case
      const int64_t before = bench::StatusKiB(pid, "VmRSS");
      bench::PeakRSS peak(pid, std::chrono::milliseconds(5));
      HttpConn conn(addr);
      conn.Send(c.header);
      const int answer = status(conn.Read());
      uint64_t sent = 0;
      while (sent < total &&
             conn.Send(std::string_view(chunk).substr(0, std::min<uint64_t>(chunk.size(), total - sent)))) {
        sent += std::min<uint64_t>(chunk.size(), total - sent);
      }
      conn.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t growth = peak.Stop() - before;
      const bool within = growth <= kBodyGrowthKiB && answer >= 400;
      allWithin &= within;
      std::printf(
          "%lld MB body, %s: answered %d from the header; %.1f MB sent before the connection closed;\n"
          "  resident memory %.1f MiB before, +%.2f MiB at most: %s the bound of %.0f MiB\n",
          static_cast<long long>(bodyMB), c.name, answer, static_cast<double>(sent) / 1e6, bench::MiB(before),
          bench::MiB(growth), verdict(within), bench::MiB(kBodyGrowthKiB));
    }
  }

  // 3. Kept-alive pollers, back to back, nothing else going on.
  {
    std::mutex mu;
    std::vector<double> latencies;
    std::atomic<int64_t> failures{0};
    const auto until = Clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> threads;
    for (int64_t i = 0; i < pollers; ++i) {
      threads.emplace_back([&] {
        HttpConn c(addr);
        std::vector<double> mine;
        while (Clock::now() < until) {
          const auto t0 = Clock::now();
          if (c.Send(stateRequest) && status(c.Read()) == 200) {
            mine.push_back(msSince(t0));
          } else {
            ++failures;
            c = HttpConn(addr);
          }
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    std::sort(latencies.begin(), latencies.end());
    const double p50 = bench::Percentile(latencies, 0.5), p99 = bench::Percentile(latencies, 0.99);
    const bool within = failures == 0 && p99 <= kAnswerBoundMs;
    allWithin &= within;
    std::printf(
        "GET /api/state from %lld kept-alive pollers (%zu answered, %lld failed in 3 s):\n  median %.2f ms, p99 %.2f "
        "ms: %s the bound of %.0f ms\n",
        static_cast<long long>(pollers), latencies.size(), static_cast<long long>(failures.load()), p50, p99,
        verdict(within), kAnswerBoundMs);
  }

  app.Stop(SIGTERM);
  return allWithin ? 0 : 1;
}
