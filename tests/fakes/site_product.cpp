/*
 * Answers the product lookup from a fixed set of four demo SNs and keeps no state between calls.
 * Handle cuts the SN out of the path and checks the method; known then picks the body, and its
 * null becomes the 404.
 */
#include "fakes/site_product.h"

namespace fakes::product {

namespace {

constexpr std::string_view kPrefix = "/v1/toys/sn/";
constexpr std::string_view kSuffix = "/product";

base::Json known(std::string_view sn) {
  using base::Json;
  const std::string s(sn);
  if (sn == kStandardSN) {
    return Json{{"code", 0}, {"data", {{"device", {{"sn", s}, {"product_key", "solvenar_card"}}}}}};
  }
  if (sn == kPlimSN) return Json{{"code", 0}, {"data", "PLIM CARD"}};
  if (sn == kKovoSN) return Json{{"device", {{"sn", s}, {"product_type", "KOVO_SOLVENAR"}}}};
  if (sn == kPlainSN) return Json{{"sn", s}, {"is_plim", false}};
  return nullptr;
}

}  // namespace

std::optional<Answer> Handle(std::string_view method, std::string_view path) {
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  std::string_view sn = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  // An empty SN or one holding a slash is some other path, so even a POST there gets nullopt, not
  // 405.
  if (sn.empty() || sn.find('/') != std::string_view::npos) return std::nullopt;
  if (method != "GET") return Answer{405, {{"detail", "Method Not Allowed"}}};
  base::Json body = known(sn);
  if (body.is_null()) return Answer{404, {{"code", 404}, {"detail", "device not found"}}};
  return Answer{200, std::move(body)};
}

}  // namespace fakes::product
