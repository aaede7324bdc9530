// The partition table of a merged image (the input, placed at 0x8000): any
// bytes give a table or none, and a plan or a fit error.

#include <string>

#include "esp/target.h"
#include "firmware/internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(esp::kPartitionTableOffset, '\xff');
  image += fuzz::Text(data, size);
  auto table = firmware::detail::parseTable(image);
  if (table.empty()) return 0;
  for (const auto& p : table) {
    fuzz::Require(p.size > 0 && p.offset >= esp::kPartitionTableOffset, "entries have room after the table");
  }
  if (auto room = firmware::detail::planLayout(image, table)) {
    fuzz::Require(*room > 0 && *room <= firmware::detail::kMaxAppSize, "the application's room is at most 6 MiB");
  }
  return 0;
}
