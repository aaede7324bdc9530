// The product lookup: what an answer names, the product type of that, and
// the lookup against the fake site's stand-in for the service over loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cards/cards.h"
#include "fakes/site.h"
#include "fakes/site_product.h"

namespace cards {
namespace {

using namespace std::chrono_literals;

TEST(ProductValueTest, AnswerShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string value;      // productValue
    std::string_view type;  // productType of that
  } cases[] = {
      {"data text at once", R"({"data":"KOVO_SOLVENAR","product_key":"plim"})", "KOVO_SOLVENAR", kKovo},
      {"data text, partner words", R"({"data":"PLIM CARD"})", "PLIM CARD", kPlim},
      {"empty data text", R"({"data":"","product_key":"plim"})", "", kUnknown},
      {"data.device", R"({"data":{"device":{"product_key":"plim-card-v2"},"product_key":"kovo solvenar"}})",
       "plim-card-v2", kPlim},
      {"data.product when device is no object", R"({"data":{"device":"x","product":{"productKey":"Kovo Solvenar"}}})",
       "Kovo Solvenar", kKovo},
      {"data itself", R"({"data":{"isPlim":true}})", "plim", kPlim},
      {"top-level device", R"({"device":{"is_plim":false},"is_plim":true})", "standard", kStandard},
      {"top-level product", R"({"product":{"product_type":"plimcard"}})", "plimcard", kPlim},
      {"top level", R"({"productCode":"\tplim_card \t"})", "\tplim_card \t", kPlim},
      {"key over flag over type", R"({"type":"plim","is_plim":false,"product_key":"kovo_solvenar"})", "kovo_solvenar",
       kKovo},
      {"flag over type", R"({"type":"plim","isPlim":false})", "standard", kStandard},
      {"a flag that is no boolean", R"({"is_plim":"true","type":"x"})", "x", kStandard},
      {"empty key skipped", R"({"product_key":"","productKey":"PLIM"})", "PLIM", kPlim},
      {"first type in order", R"({"productCode":"plim","product_type":"standard"})", "standard", kStandard},
      {"data of another kind", R"({"data":[1],"device":{"type":"plim"}})", "plim", kPlim},
      {"nothing named", R"({"ok":true})", "", kUnknown},
      {"not an object", R"(["plim"])", "", kUnknown},
      {"not JSON", "<html>plim</html>", "", kUnknown},
      {"empty", "", "", kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(productValue(c.body), c.value);
    EXPECT_EQ(productType(productValue(c.body)), c.type);
  }
}

TEST(ProductTypeTest, Values) {
  struct Case {
    std::string value;
    std::string_view type;
  } cases[] = {
      {"", kUnknown},
      {" \t ", kUnknown},
      {"_", kUnknown},
      {"KOVO_SOLVENAR", kKovo},
      {" kovo  solvenar ", kKovo},
      {"kovo-solvenar-2", kStandard},
      {"kovo_solvenar_", kKovo},
      {"kovo-_solvenar", kStandard},  // "kovo-" and "solvenar": two dashes
      {"kovo", kStandard},
      {"PLIM", kPlim},
      {"PlimCard", kPlim},
      {"PLIM CARD", kPlim},
      {"plim_card_pro", kPlim},
      {"plim-", kPlim},  // dashes are kept as written
      {"solvenar plim card", kPlim},
      {"plimcards", kStandard},
      {"plim-card", kPlim},
      {"solvenar_card", kStandard},
      {"standard", kStandard},
      {"unknown", kStandard},
  };
  for (const auto& c : cases) EXPECT_EQ(productType(c.value), c.type) << '"' << c.value << '"';
}

class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    auto site = fakes::Site::Start({.plays = 0});
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
  }
  std::string lookup(std::string_view sn, base::Ctx ctx = base::Context::Background()) {
    return ProductService(site_->Origin() + "/").lookupProduct(ctx, sn);
  }
  static std::string path(std::string_view sn) { return "/v1/toys/sn/" + std::string(sn) + "/product"; }

  std::unique_ptr<fakes::Site> site_;
};

TEST_F(LookupTest, EditionsOfTheDemoCards) {
  struct Case {
    std::string sn;
    std::string_view type;
  } cases[] = {
      {"5C0FFEE12345", kStandard}, {"5c0ffee12346", kPlim},    {"5C0FFEE12347", kKovo},
      {"A1B2C3D4E5F6", kStandard}, {"0123456789AB", kUnknown},  // 404
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.sn), c.type) << c.sn;
  // The service is asked in lower case, once per lookup.
  EXPECT_EQ(site_->Count(path(fakes::product::kStandardSN)), 1);
  EXPECT_EQ(site_->Count(path("0123456789ab")), 1);
  EXPECT_EQ(site_->Count(path("5C0FFEE12345")), 0);

  EXPECT_EQ(lookup("5c0ffee1234/"), kUnknown) << "an SN that breaks the rule is never sent";
  EXPECT_EQ(site_->CountMatching("/v1/*"), 5);
  EXPECT_EQ(ProductService("").lookupProduct(base::Context::Background(), "5c0ffee12346"), kUnknown);
}

TEST_F(LookupTest, EveryFailureIsUnknown) {
  const std::string plim = path(fakes::product::kPlimSN);
  auto cutAt = [](size_t n) { return R"({"data":"PLIM","pad":")" + std::string(n, ' ') + R"("})"; };
  struct Case {
    const char* name;
    fakes::Rule rule;
    std::string_view type;
  } cases[] = {
      {"rate limited", {.path = plim, .status = 429, .retryAfter = "1"}, kUnknown},
      {"server error", {.path = plim, .status = 503}, kUnknown},
      {"a page that is not JSON", {.path = plim, .status = 200, .body = "<html>PLIM</html>"}, kUnknown},
      {"cut off by the connection", {.path = plim, .truncateAfter = 10}, kUnknown},
      {"an answer within the cap", {.path = plim, .status = 200, .body = cutAt(kLookupBodyCap - 40)}, kPlim},
      {"an answer past the cap", {.path = plim, .status = 200, .body = cutAt(kLookupBodyCap)}, kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_->SetKnobs({.rules = {c.rule}});
    EXPECT_EQ(lookup(fakes::product::kPlimSN), c.type);
  }
  site_->SetKnobs({});
  EXPECT_EQ(lookup(fakes::product::kPlimSN), kPlim) << "the site answers again";
}

TEST_F(LookupTest, SlowAnswerEndsAtTheLimit) {
  site_->SetKnobs({.rules = {{.path = path(fakes::product::kPlimSN), .bytesPerSecond = 1}}});
  // The limit of the lookup itself, and one that comes with the request.
  EXPECT_EQ(ProductService(site_->Origin(), 300ms).lookupProduct(base::Context::Background(), fakes::product::kPlimSN),
            kUnknown);
  EXPECT_EQ(lookup(fakes::product::kPlimSN, base::Context::WithTimeout(base::Context::Background(), 300ms)), kUnknown);
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled->Cancel();
  EXPECT_EQ(lookup(fakes::product::kPlimSN, cancelled), kUnknown);
}

}  // namespace
}  // namespace cards
