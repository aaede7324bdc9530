#pragma once

// The state document the interface polls, and what is kept of it between polls.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "desktop/http.h"

namespace desktop {

struct Api;

// Builds the state document for the polls and keeps what it can between
// them. Polls that come while a document is being built share the next one
// (which starts after they came, so none gets a document older than its
// request): many pollers cost one build at a time, not one each. A document
// equal to the last answers the very same bytes without encoding them again.
// The document is taken afresh for every build and compared whole with the
// last, so nothing it shows can be stale.
class StateCache {
 public:
  // The answer of GET /api/state.
  Response Serve(const Api& api);

 private:
  std::shared_ptr<const std::string> build(const Api& api);

  std::mutex mu_;
  std::condition_variable built_;
  uint64_t started_ = 0, finished_ = 0;      // guarded by mu_: builds begun and ended
  bool building_ = false;                    // guarded by mu_
  base::Json doc_;                           // guarded by mu_: the last document
  std::shared_ptr<const std::string> body_;  // guarded by mu_: its encoded body
};

}  // namespace desktop
