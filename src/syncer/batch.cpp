// The batch download: the firmware images of a list of plays, one after
// another, so that they can be installed later without a network. It waits
// out the site's throttle for as long as it takes instead of failing.

#include <set>
#include <utility>

#include "base/codes.h"
#include "syncer/internal.h"

namespace syncer {

namespace detail {

namespace {

namespace codes = base::codes;

// What a batch is to do: the plays to download in the order they were
// asked for, and how many asked-for plays have their image already.
struct BatchPlan {
  std::vector<RemotePlay> queued;
  int64_t current = 0;
};

// Reads only the plays' own folders, so it runs without the manager's lock.
BatchPlan planBatch(const std::string& root, const std::vector<std::string>& slugs) {
  BatchPlan plan;
  std::set<std::string> seen;
  for (const auto& slug : slugs) {
    if (plan.queued.size() + static_cast<size_t>(plan.current) >= kBatchLimit) break;
    if (!library::ValidSlug(slug) || !seen.insert(slug).second) continue;
    auto meta = readMeta(root, slug);
    if (!meta || !meta->Remote) continue;
    auto record = decodeRemotePlay(*meta->Remote);
    // The image goes to the folder its record names: a record filed under
    // another play's folder must not write there.
    if (!record || record->Slug != slug || !record->offered()) continue;
    if (firmwareCurrent(root, *record, meta)) {
      ++plan.current;
    } else {
      plan.queued.push_back(std::move(*record));
    }
  }
  return plan;
}

}  // namespace

base::Result<> Engine::startBatch(const std::string& root, const std::vector<std::string>& slugs) {
  if (root.empty()) return base::Fail(base::Error::Coded(codes::kTarget, "no library"));
  BatchPlan plan = planBatch(root, slugs);

  std::lock_guard lock(mu_);
  if (state_.Running || fetch_.Running || batch_.Running || life_->Done()) {
    return base::Fail(base::Error::Coded(codes::kBusy, "busy"));
  }
  batch_ = BatchState{};
  batch_.Running = !plan.queued.empty();
  batch_.Total = static_cast<int64_t>(plan.queued.size()) + plan.current;
  batch_.Done = plan.current;
  batch_.Skipped = plan.current;
  if (plan.queued.empty()) {
    batch_.EndedAt = base::Time::Now();
    return {};
  }
  auto ctx = base::Context::WithCancel(life_);
  batchCancel_ = ctx;
  startTask([this, ctx, root, queued = std::move(plan.queued)] { runBatch(ctx, root, queued); });
  return {};
}

void Engine::cancelBatch() {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    if (batch_.Running) ctx = batchCancel_;
  }
  if (ctx) ctx->Cancel();
}

std::optional<base::Result<>> Engine::batchDownload(const base::Ctx& ctx, const std::string& root,
                                                    const RemotePlay& record) {
  for (;;) {
    if (const base::Time until = throttle_.until(); until > throttle_.now()) {
      {
        std::lock_guard lock(mu_);
        batch_.ThrottledUntil = until;
      }
      if (!throttle_.wait(ctx)) return std::nullopt;
      std::lock_guard lock(mu_);
      batch_.ThrottledUntil = base::Time{};
    }
    auto limited = base::Context::WithTimeout(ctx, kFirmwareLimit);
    auto result = fetchFirmware(limited, root, record);
    limited->Cancel();
    // A cancelled download is neither done nor failed: the batch just ends.
    if (ctx->Done()) return std::nullopt;
    if (result) return result;
    const auto* h = tooMany(result.error());
    if (!h) return result;
    // Never a failure: the same play again once the throttle opens.
    throttle_.hit(h->RetryAfter);
  }
}

void Engine::runBatch(const base::Ctx& ctx, const std::string& root, const std::vector<RemotePlay>& queued) {
  for (const auto& record : queued) {
    {
      std::lock_guard lock(mu_);
      batch_.Current = record.Slug;
    }
    auto result = batchDownload(ctx, root, record);
    if (!result) break;
    if (*result) throttle_.ok();
    {
      std::lock_guard lock(mu_);
      if (*result) {
        ++batch_.Done;
      } else {
        // Only that something failed is shown; the reasons are not kept.
        ++batch_.Failed;
        batch_.ErrorCode = codes::kNetwork;
      }
    }
    // The download marked it ready before it was counted; marking it again
    // moves the ready version once more, so that a poller who sees the
    // version change also sees the play counted.
    if (*result) markReady(record.Slug);
  }
  base::Ctx own;
  {
    std::lock_guard lock(mu_);
    batch_.Running = false;
    batch_.Current.clear();
    batch_.ThrottledUntil = base::Time{};
    batch_.EndedAt = base::Time::Now();
    own = std::exchange(batchCancel_, nullptr);
  }
  if (own) own->Cancel();
}

}  // namespace detail

base::Result<> Manager::StartBatch(const std::string& root, const std::vector<std::string>& slugs) {
  return engine_->startBatch(root, slugs);
}

void Manager::CancelBatch() { engine_->cancelBatch(); }

}  // namespace syncer
