#pragma once

// The fake site's stand-in for the maker's product-lookup service:
//   GET /v1/toys/sn/{sn, lower case}/product
// It knows the demo cards and answers each edition in another of the shapes
// a real answer may take, so that every reading of the answer is exercised:
//   5c0ffee12345  the standard card   {"code":0,"data":{"device":{..."product_key":"solvenar_card"}}}
//   5c0ffee12346  the PLIM edition    {"code":0,"data":"PLIM CARD"}
//   5c0ffee12347  the KOVO edition    {"device":{..."product_type":"KOVO_SOLVENAR"}}
//   a1b2c3d4e5f6  a standard card     {"sn":...,"is_plim":false}
// Any other SN, and an SN in upper case, answers 404; another method 405.
// The site's fault rules apply to these paths as to all others.

#include <optional>
#include <string_view>

#include "base/json.h"

namespace fakes::product {

inline constexpr std::string_view kStandardSN = "5c0ffee12345";
inline constexpr std::string_view kPlimSN = "5c0ffee12346";
inline constexpr std::string_view kKovoSN = "5c0ffee12347";
inline constexpr std::string_view kPlainSN = "a1b2c3d4e5f6";

struct Answer {
  int status = 200;
  base::Json body;
};

// The answer when `path` is the lookup's, else nothing.
std::optional<Answer> Handle(std::string_view method, std::string_view path);

}  // namespace fakes::product
