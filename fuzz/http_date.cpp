// HTTP dates from clients (If-Modified-Since, If-Range) and sites: any text
// gives a time or none, and a time formats to a date that reads back.

#include "base/httpdate.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed moment keeps runs repeatable; it only places two-digit years.
  const auto now = base::Time::FromUnix(1780000000);
  auto t = base::ParseHTTPDate(fuzz::Text(data, size), now);
  if (!t) return 0;
  // Years before 1000 have no IMF-fixdate of 29 characters.
  std::string text = base::FormatHTTPDate(*t);
  if (text.size() == 29) fuzz::Require(base::ParseHTTPDate(text, now) == t, "a formatted date reads back");
  return 0;
}
