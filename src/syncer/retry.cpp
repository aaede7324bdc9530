// Failed exchanges with the site: which are worth another attempt, and how
// long to wait before it.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/httpdate.h"
#include "syncer/internal.h"

namespace syncer {

bool ContextSleep(const base::Ctx& ctx, Duration d) {
  // A wait is measured on the clock from now, and now plus a server's far
  // Retry-After does not fit a clock value: long waits go in slices.
  constexpr Duration kSlice = std::chrono::hours(24);
  for (; d > kSlice; d -= kSlice) {
    if (!ctx->Sleep(kSlice)) return false;
  }
  return ctx->Sleep(d);
}

namespace detail {

base::Error httpError(int status, std::string url, Duration retryAfter) {
  std::string msg = fmt::format("HTTP {}: {}", status, url);
  return base::Error(std::move(msg)).WithPayload(HTTPError{status, std::move(url), retryAfter});
}

base::Error permanent(const base::Error& err) {
  return base::Error(err.message()).WithCause(err).WithPayload(PermanentMark{});
}

bool isPermanent(const base::Error& err) { return err.As<PermanentMark>() != nullptr; }

Duration parseRetryAfter(std::string_view text) { return parseRetryAfter(text, base::Time::Now()); }

Duration parseRetryAfter(std::string_view text, base::Time now) {
  if (text.empty()) return Duration(0);
  std::string_view digitsPart = text;
  bool negative = false;
  if (digitsPart.front() == '+' || digitsPart.front() == '-') {
    negative = digitsPart.front() == '-';
    digitsPart.remove_prefix(1);
  }
  if (!digitsPart.empty() && std::all_of(digitsPart.begin(), digitsPart.end(),
                                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Seconds beyond what a duration holds are as unusable as any other junk.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
    int64_t n = 0;
    for (char c : digitsPart) {
      if (n > (kMaxSeconds - (c - '0')) / 10) return Duration(0);
      n = n * 10 + (c - '0');
    }
    if (negative || n <= 0) return Duration(0);
    return std::chrono::seconds(n);
  }
  // A date in the past asks for no wait at all.
  if (auto when = base::ParseHTTPDate(text, now)) return std::max(when->Sub(now), Duration(0));
  return Duration(0);
}

bool retryable(const base::Error& err, bool retry429) {
  if (isPermanent(err)) return false;
  const HTTPError* h = err.As<HTTPError>();
  if (!h) return true;
  if (h->Status == 429) return retry429;
  return h->Status >= 500;
}

base::Result<> retryLoop(const base::Ctx& ctx, bool retry429, const std::function<base::Result<>()>& attempt,
                         const Sleeper& sleep) {
  base::Result<> last;
  for (int n = 1; n <= kAttempts; ++n) {
    last = attempt();
    if (last || ctx->Done() || !retryable(last.error(), retry429) || n == kAttempts) break;
    Duration wait;
    const HTTPError* h = last.error().As<HTTPError>();
    if (h && h->Status == 429) {
      wait = std::max<Duration>(h->RetryAfter, kRateLimitStep * n);
    } else {
      wait = kBackoffUnit * (n * n);
    }
    if (!sleep(ctx, wait)) break;
  }
  if (auto err = ctx->Err()) return base::Fail(*err);
  return last;
}

Sleeper RetryBudget::sleeper(Sleeper sleep) {
  return [this, sleep = std::move(sleep)](const base::Ctx& ctx, Duration d) { return take(d) && sleep(ctx, d); };
}

bool RetryBudget::take(Duration d) {
  int64_t left = left_.load();
  do {
    if (left < d.count()) return false;
  } while (!left_.compare_exchange_weak(left, left - d.count()));
  return true;
}

}  // namespace detail
}  // namespace syncer
