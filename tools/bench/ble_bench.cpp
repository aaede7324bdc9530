// The Bluetooth bridge behind the real local server and loopback listener,
// with a simulated device, each figure printed next to its bound:
//  - notifications pushed by the device at a steady rate and taken by long
//    polls, from one client and from twenty sharing the link: events per
//    second, latency from the notification to its delivery (p50, p99), and
//    whether any event was lost or came out of order;
//  - the round trip of a write with response through the bridge.
// Twenty clients share the link's one queue: a poll acknowledges what its
// client has seen, so each event reaches at least one client, not all.
//
//   ble-bench [-rate 1000] [-seconds 5] [-clients 20] [-writes 2000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/flags.h"
#include "base/json.h"
#include "ble/bridge.h"
#include "desktop/loopback.h"
#include "measure.h"
#include "support/http_conn.h"
#include "support/server_parts.h"

namespace {

using Clock = std::chrono::steady_clock;
using support::HttpConn;

constexpr double kLatencyBoundMs = 20;  // p99 from notification to delivery, and of a write's round trip
constexpr double kKeepUp = 0.99;        // events per second delivered, as a share of the rate pushed
constexpr char kAddress[] = "0B:E0:00:00:00:01";
constexpr char kService[] = "0000ffe0-0000-1000-8000-00805f9b34fb";
constexpr char kChar[] = "0000ffe1-0000-1000-8000-00805f9b34fb";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

const char* verdict(bool within) { return within ? "within" : "OVER"; }

// The device's side: whatever subscribed gets the values pushed.
struct Air {
  std::mutex mu;
  std::function<void(std::string_view)> onValue;

  void Push(std::string_view value) {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(mu);
      fn = onValue;
    }
    if (fn) fn(value);
  }
};

class Device : public ble::Peripheral {
 public:
  explicit Device(std::shared_ptr<Air> air) : air_(std::move(air)) {}
  base::Result<> Close() override {
    std::lock_guard lock(air_->mu);
    air_->onValue = nullptr;
    return {};
  }
  int MTU() override { return 247; }
  base::Result<std::string> Read(const std::string&, const std::string&) override { return std::string(); }
  std::vector<std::string> Services() override { return {kService}; }
  base::Result<> Subscribe(const std::string&, const std::string&,
                           std::function<void(std::string_view)> onValue) override {
    std::lock_guard lock(air_->mu);
    air_->onValue = std::move(onValue);
    return {};
  }
  base::Result<> Write(const std::string&, const std::string&, std::string_view) override { return {}; }

 private:
  std::shared_ptr<Air> air_;
};

class Radio : public ble::Radio {
 public:
  explicit Radio(std::shared_ptr<Air> air) : air_(std::move(air)) {}
  base::Result<std::unique_ptr<ble::Peripheral>> Connect(const base::Ctx&, const std::string&,
                                                         std::function<void()>) override {
    return std::make_unique<Device>(air_);
  }
  base::Result<> Enable() override { return {}; }
  base::Result<> Scan(const base::Ctx& ctx, std::function<void(const ble::Advert&)>) override {
    ctx->Wait();
    return {};
  }

 private:
  std::shared_ptr<Air> air_;
};

// Kept-alive requests to the local API.
class Client {
 public:
  Client(std::string address, std::string token) : address_(std::move(address)), token_(std::move(token)) {}

  // The answer's JSON body; null when the exchange failed.
  base::Json Post(const std::string& route, const base::Json& body) {
    const std::string text = body.dump();
    const std::string req = "POST /api/ble/" + route + " HTTP/1.1\r\nHost: " + address_ +
                            "\r\nX-Plays-Token: " + token_ + "\r\nContent-Length: " + std::to_string(text.size()) +
                            "\r\n\r\n" + text;
    for (int attempt = 0; attempt < 2; attempt++) {  // a kept-alive connection the listener dropped is made again
      if (!conn_) conn_.emplace(address_);
      auto raw = conn_->Send(req) ? conn_->Read(std::chrono::seconds(30)) : std::nullopt;
      if (!raw) {
        conn_.reset();
        continue;
      }
      auto at = raw->find("\r\n\r\n");
      return base::ParseJSON(std::string_view(*raw).substr(at + 4)).value_or(nullptr);
    }
    return nullptr;
  }

 private:
  std::string address_, token_;
  std::optional<HttpConn> conn_;
};

struct Delivery {
  std::vector<int64_t> seqs;      // in the order received
  std::vector<double> latencies;  // ms, one per event received
  int64_t misnumbered = 0;        // events whose number is not the one the device gave
  int64_t failures = 0;
  int64_t lastAt = 0;  // when the last answer with events came (ns)
};

// One long-poll client until the link is closed.
Delivery pollUntilClosed(Client client, int64_t conn) {
  Delivery d;
  int64_t after = 0;
  for (;;) {
    base::Json answer = client.Post("events", {{"conn", conn}, {"after", after}, {"wait", 25}});
    if (!answer.is_object()) {
      if (++d.failures > 10) return d;
      continue;
    }
    const int64_t at = nowNs();
    for (const auto& e : answer["events"]) {
      auto data = base::DecodeBase64(e["data"].get<std::string>());
      if (!data || data->size() != 16) {
        ++d.misnumbered;
        continue;
      }
      const int64_t seq = e["seq"];
      if (static_cast<int64_t>(base::ReadLE<8>(*data, 0)) != seq) ++d.misnumbered;
      d.seqs.push_back(seq);
      d.latencies.push_back(static_cast<double>(at - static_cast<int64_t>(base::ReadLE<8>(*data, 8))) / 1e6);
      after = seq;
      d.lastAt = at;
    }
    if (!answer.value("connected", false)) return d;
  }
}

// Pushes `rate` notifications a second for `seconds` to `clients` pollers
// and prints what arrived.
bool stream(Air& air, const std::string& address, const std::string& token, int64_t clients, int64_t rate,
            int64_t seconds) {
  Client control(address, token);
  const base::Json connected = control.Post("connect", {{"id", kAddress}});
  const int64_t conn = connected.value("conn", int64_t{0});
  if (conn == 0 || control.Post("subscribe", {{"conn", conn}, {"service", kService}, {"char", kChar}}) !=
                       base::Json({{"ok", true}})) {
    std::printf("%lld clients: could not connect and subscribe: %s\n", static_cast<long long>(clients),
                connected.dump().c_str());
    return false;
  }

  std::vector<Delivery> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < clients; i++) {
    threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = pollUntilClosed(Client(address, token), conn); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every client waiting

  const int64_t total = rate * seconds;
  const auto start = Clock::now();
  const int64_t startNs = nowNs();
  for (int64_t seq = 1; seq <= total; seq++) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(seq * 1'000'000'000 / rate));
    std::string payload;
    base::AppendLE<8>(payload, static_cast<uint64_t>(seq));
    base::AppendLE<8>(payload, static_cast<uint64_t>(nowNs()));
    air.Push(payload);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last polls answer
  control.Post("close", {{"conn", conn}});
  for (auto& t : threads) t.join();

  std::vector<double> latencies;
  std::vector<int64_t> seen(static_cast<size_t>(total + 1), 0);
  int64_t reordered = 0, misnumbered = 0, failures = 0, deliveries = 0, stray = 0, lastAt = startNs;
  for (const auto& d : results) {
    latencies.insert(latencies.end(), d.latencies.begin(), d.latencies.end());
    for (size_t k = 0; k < d.seqs.size(); k++) {
      if (k > 0 && d.seqs[k] <= d.seqs[k - 1]) ++reordered;
      if (d.seqs[k] < 1 || d.seqs[k] > total) {
        ++stray;
        continue;
      }
      ++seen[static_cast<size_t>(d.seqs[k])];
    }
    misnumbered += d.misnumbered;
    failures += d.failures;
    deliveries += static_cast<int64_t>(d.seqs.size());
    lastAt = std::max(lastAt, d.lastAt);
  }
  const int64_t lost = std::count(seen.begin() + 1, seen.end(), 0);
  const int64_t twice = clients == 1 ? std::count_if(seen.begin() + 1, seen.end(), [](int64_t n) { return n > 1; }) : 0;
  std::sort(latencies.begin(), latencies.end());
  const double p50 = bench::Percentile(latencies, 0.5), p99 = bench::Percentile(latencies, 0.99);
  // From the first notification to the last delivery.
  const double perSecond = static_cast<double>(total - lost) / (static_cast<double>(lastAt - startNs) / 1e9);
  const bool intact = lost == 0 && reordered == 0 && misnumbered == 0 && stray == 0 && twice == 0 && failures == 0;
  const bool keptUp = perSecond >= kKeepUp * static_cast<double>(rate);
  const bool fast = p99 <= kLatencyBoundMs;

  std::printf("%lld notifications at %lld/s to %lld long-poll client%s (%lld deliveries, %.2f per event):\n",
              static_cast<long long>(total), static_cast<long long>(rate), static_cast<long long>(clients),
              clients == 1 ? "" : "s sharing the link", static_cast<long long>(deliveries),
              static_cast<double>(deliveries) / static_cast<double>(total));
  std::printf("  %s: %lld lost, %lld out of order, %lld misnumbered, %lld twice, %lld failed polls\n",
              intact ? "intact" : "BROKEN", static_cast<long long>(lost), static_cast<long long>(reordered),
              static_cast<long long>(misnumbered + stray), static_cast<long long>(twice),
              static_cast<long long>(failures));
  std::printf("  %.1f events/s delivered: %s the bound of %.0f/s\n", perSecond, verdict(keptUp),
              kKeepUp * static_cast<double>(rate));
  std::printf("  latency from notification to delivery: p50 %.2f ms, p99 %.2f ms: %s the bound of %.0f ms\n", p50, p99,
              verdict(fast), kLatencyBoundMs);
  return intact && keptUp && fast;
}

// Round trips of single writes with response on one kept-alive connection.
bool writes(const std::string& address, const std::string& token, int64_t count) {
  Client c(address, token);
  const int64_t conn = c.Post("connect", {{"id", kAddress}}).value("conn", int64_t{0});
  const base::Json body = {{"conn", conn},
                           {"service", kService},
                           {"char", kChar},
                           {"data", base::Json::array({base::EncodeBase64(std::string(20, 'w'))})}};
  std::vector<double> rtt;
  int64_t failures = 0;
  for (int64_t i = 0; i < count; i++) {
    const auto t0 = Clock::now();
    if (c.Post("write", body) == base::Json({{"ok", true}})) {
      rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++failures;
    }
  }
  c.Post("close", {{"conn", 0}});
  std::sort(rtt.begin(), rtt.end());
  const double p99 = bench::Percentile(rtt, 0.99);
  const bool within = failures == 0 && p99 <= kLatencyBoundMs;
  std::printf(
      "write with response, round trip through the bridge (%zu writes, %lld failed):\n  p50 %.3f ms, p99 %.3f ms: %s "
      "the bound of %.0f ms\n",
      rtt.size(), static_cast<long long>(failures), bench::Percentile(rtt, 0.5), p99, verdict(within), kLatencyBoundMs);
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rate = 1000, seconds = 5, clients = 20, writeCount = 2000;
  base::Flags flags("ble-bench");
  flags.Int("rate", &rate, 1000, "Notifications per second the device pushes");
  flags.Int("seconds", &seconds, 5, "How long each stream runs");
  flags.Int("clients", &clients, 20, "Long-poll clients of the second stream");
  flags.Int("writes", &writeCount, 2000, "Writes whose round trip is measured");
  if (auto code = flags.Parse(argc, argv)) return *code;
  if (rate <= 0 || seconds <= 0 || clients <= 0) {
    std::fprintf(stderr, "ble-bench: -rate, -seconds and -clients must be positive\n");
    return 2;
  }

  support::ServerParts parts;
  auto air = std::make_shared<Air>();
  ble::Bridge bridge(std::make_unique<Radio>(air));
  parts.Server().BLE = &bridge;
  auto loopback = desktop::Loopback::Listen(parts.Server(), "127.0.0.1:0");
  if (!loopback) {
    std::fprintf(stderr, "ble-bench: %s\n", loopback.error().message().c_str());
    return 1;
  }
  (*loopback)->Start();
  const std::string address = (*loopback)->Address(), token = parts.Server().Token();

  bool within = stream(*air, address, token, 1, rate, seconds);
  within &= stream(*air, address, token, clients, rate, seconds);
  within &= writes(address, token, writeCount);

  (*loopback)->Stop();
  bridge.Close();
  return within ? 0 : 1;
}
