// index.json of a library folder, which the user may have edited or another
// copy of the program written: loading takes any bytes, and what loads is
// written back to the same document.

#include "fuzz.h"
#include "library/library.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const support::TempDir dir("fuzz-index");
  const library::Library lib{dir.Path()};
  dir.Write("index.json", fuzz::Text(data, size));
  auto index = lib.LoadIndex();
  if (!index) return 0;
  auto again = base::ParseJSON(base::EncodeJSON(base::Json(*index)));
  fuzz::Require(again.has_value(), "an encoded index parses");
  auto decoded = base::DecodeJSON<library::Index>(*again);
  fuzz::Require(decoded && *decoded == *index, "an index reads back as it was written");
  return 0;
}
