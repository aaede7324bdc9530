#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace base {

// An HTTP date in any of the three forms HTTP allows (IMF-fixdate, the
// obsolete RFC 850 form, asctime), tried in that order. `now` places the
// RFC 850 form's two-digit year.
std::optional<Time> ParseHTTPDate(std::string_view text, Time now = Time::Now());
// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(const Time& t);

}  // namespace base
