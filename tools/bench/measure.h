#pragma once

// What the benchmarks measure of the program they run: its memory from
// /proc, and percentiles of their latencies.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A "Vm...:" line of /proc/PID/status in KiB; -1 when unreadable.
inline int64_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

inline double MiB(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

// The value at fraction `p` of sorted samples (0 when there are none).
inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// The highest resident memory of a process, sampled every `period` from
// construction until Stop (which answers it, in KiB).
class PeakRSS {
 public:
  PeakRSS(pid_t pid, std::chrono::milliseconds period) : peak_(StatusKiB(pid, "VmRSS")) {
    thread_ = std::thread([this, pid, period] {
      while (!stop_) {
        int64_t rss = StatusKiB(pid, "VmRSS");
        int64_t seen = peak_.load();
        while (rss > seen && !peak_.compare_exchange_weak(seen, rss)) {
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~PeakRSS() { Stop(); }

  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
