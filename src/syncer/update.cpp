// The update check: one catalogue page compared with the local index.

#include <algorithm>

#include "syncer/internal.h"

namespace syncer::detail {

// Compares the first catalogue page with the local index and stores the outcome in update_. The
// lock is held only to claim the check and to publish it, not during the request. A check already
// under way or a running sync makes the call return at once.
void Engine::checkUpdates(const base::Ctx& ctx, const std::optional<library::Index>& index) {
  {
    std::lock_guard lock(mu_);
    if (update_.Checking || state_.Running) return;
    update_.Checking = true;
  }
  UpdateInfo result;
  result.CheckedAt = base::Time::Now();
  auto first = page(client_, ctx, Query{}, 0);
  if (!first) {
    result.Error = first.error().message();
  } else if (index) {
    std::map<int64_t, int64_t> revisions;
    for (const auto& p : index->Plays) {
      if (!p.Removed) revisions[p.ID] = p.RevisionID;
    }
    int64_t changes = 0;
    for (const auto& p : first->Plays) {
      auto it = revisions.find(p.ID);
      if (it == revisions.end() || it->second != p.RevisionID) ++changes;
    }
    const int64_t gap = first->Pagination.Total - static_cast<int64_t>(revisions.size());
    // With 2 differing plays on the page, a site total of 120 and 115 local ones, the answer is
    // max(2, 5) = 5. A negative gap never lowers the count.
    result.Changes = std::max(changes, gap);
    result.Available = result.Changes > 0;
  }
  std::lock_guard lock(mu_);
  update_ = result;
}

}  // namespace syncer::detail

namespace syncer {

void Manager::CheckUpdates(const base::Ctx& ctx, const std::optional<library::Index>& index) {
  engine_->checkUpdates(ctx, index);
}

}  // namespace syncer
