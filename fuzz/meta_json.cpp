// A play's meta.json: the site's record as it was sent and the local state.
// Any bytes give a record or none, and a record becomes an index entry.

#include "fuzz.h"
#include "library/library.h"
#include "support/temp_dir.h"
#include "syncer/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const support::TempDir dir("fuzz-meta");
  const std::string slug = "lucky-weather";
  dir.Write("plays/" + slug + "/meta.json", fuzz::Text(data, size));
  auto meta = syncer::detail::readMeta(dir.Path(), slug);
  if (!meta || !meta->Remote) return 0;
  auto record = syncer::detail::decodeRemotePlay(*meta->Remote);
  if (!record) return 0;
  fuzz::Require(record->raw == *meta->Remote, "a record keeps its bytes");
  (void)syncer::detail::wantedAssets(*record);
  (void)syncer::detail::normalize(*record, library::Library{dir.Path()}.PlayDir(slug), meta->Local);
  return 0;
}
