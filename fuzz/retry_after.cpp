// A site's Retry-After header: seconds or an HTTP date, any text gives a
// wait that is never negative.

#include "fuzz.h"
#include "syncer/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto now = base::Time::FromUnix(1780000000);
  auto wait = syncer::detail::parseRetryAfter(fuzz::Text(data, size), now);
  fuzz::Require(wait.count() >= 0, "no negative wait");
  return 0;
}
