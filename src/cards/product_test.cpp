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

// Runs each body through both steps, so a wrong edition can be traced to the text picked or to its
// classing. In the "data.device" case the object under "data" becomes the outer one, its "device"
// wins over the "product_key" beside it, and "plim-card-v2" is Plim by its "plim-" start.
TEST(ProductValueTest, AnswerShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string value;  // ProductValue
    Edition type;       // ProductType of that
  } cases[] = {
      {"data text at once", R"({"data":"KOVO_SOLVENAR","product_key":"plim"})", "KOVO_SOLVENAR", Edition::Kovo},
      {"data text, partner words", R"({"data":"PLIM CARD"})", "PLIM CARD", Edition::Plim},
      {"empty data text", R"({"data":"","product_key":"plim"})", "", Edition::Unknown},
      {"data.device", R"({"data":{"device":{"product_key":"plim-card-v2"},"product_key":"kovo solvenar"}})",
       "plim-card-v2", Edition::Plim},
      {"data.product when device is no object", R"({"data":{"device":"x","product":{"productKey":"Kovo Solvenar"}}})",
       "Kovo Solvenar", Edition::Kovo},
      {"data itself", R"({"data":{"isPlim":true}})", "plim", Edition::Plim},
      {"top-level device", R"({"device":{"is_plim":false},"is_plim":true})", "standard", Edition::Standard},
      {"top-level product", R"({"product":{"product_type":"plimcard"}})", "plimcard", Edition::Plim},
      {"top level", R"({"productCode":"\tplim_card \t"})", "\tplim_card \t", Edition::Plim},
      {"key over flag over type", R"({"type":"plim","is_plim":false,"product_key":"kovo_solvenar"})", "kovo_solvenar",
       Edition::Kovo},
      {"flag over type", R"({"type":"plim","isPlim":false})", "standard", Edition::Standard},
      {"a flag that is no boolean", R"({"is_plim":"true","type":"x"})", "x", Edition::Standard},
      {"empty key skipped", R"({"product_key":"","productKey":"PLIM"})", "PLIM", Edition::Plim},
      {"first type in order", R"({"productCode":"plim","product_type":"standard"})", "standard", Edition::Standard},
      {"data of another kind", R"({"data":[1],"device":{"type":"plim"}})", "plim", Edition::Plim},
      {"nothing named", R"({"ok":true})", "", Edition::Unknown},
      {"not an object", R"(["plim"])", "", Edition::Unknown},
      {"not JSON", "<html>plim</html>", "", Edition::Unknown},
      {"empty", "", "", Edition::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProductValue(c.body), c.value);
    EXPECT_EQ(ProductType(ProductValue(c.body)), c.type);
  }
}

// Covers the normalising and the order of the matches. "_" holds no word and is Unknown, while the
// text "unknown" is a named value like any other and so Standard. "solvenar plim card" becomes
// "solvenar-plim-card" and matches by the "plim-card" inside it; "plimcards" fits none of the
// partner forms.
TEST(ProductTypeTest, Values) {
  struct Case {
    std::string value;
    Edition type;
  } cases[] = {
      {"", Edition::Unknown},
      {" \t ", Edition::Unknown},
      {"_", Edition::Unknown},
      {"KOVO_SOLVENAR", Edition::Kovo},
      {" kovo  solvenar ", Edition::Kovo},
      {"kovo-solvenar-2", Edition::Standard},
      {"kovo_solvenar_", Edition::Kovo},
      {"kovo-_solvenar", Edition::Standard},  // "kovo-" and "solvenar": two dashes
      {"kovo", Edition::Standard},
      {"PLIM", Edition::Plim},
      {"PlimCard", Edition::Plim},
      {"PLIM CARD", Edition::Plim},
      {"plim_card_pro", Edition::Plim},
      {"plim-", Edition::Plim},  // dashes are kept as written
      {"solvenar plim card", Edition::Plim},
      {"plimcards", Edition::Standard},
      {"plim-card", Edition::Plim},
      {"solvenar_card", Edition::Standard},
      {"standard", Edition::Standard},
      {"unknown", Edition::Standard},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductType(c.value), c.type) << '"' << c.value << '"';
}

// Gives each test its own running site, which the exact request counts below rely on: lookups made
// by one test must not show up in another's.
class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    auto site = fakes::Site::Start({.plays = 0});
    // A fatal failure in `SetUp` keeps the test body from running, so the tests can use `site_`
    // without a null check.
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
  }
  Edition lookup(std::string_view sn, base::Ctx ctx = base::Context::Background()) {
    // The added slash makes every lookup through this helper depend on the constructor dropping
    // it; if it stayed, requests would go to "//v1/..." and the counts by `path` would not match.
    return ProductService(site_->Origin() + "/").Lookup(ctx, sn);
  }
  // Keeps the case of `sn` as given, so a test can ask for the upper-case and the lower-case
  // address separately.
  static std::string path(std::string_view sn) { return "/v1/toys/sn/" + std::string(sn) + "/product"; }

  std::unique_ptr<fakes::Site> site_;
};

TEST_F(LookupTest, EditionsOfTheDemoCards) {
  struct Case {
    std::string sn;
    Edition type;
  } cases[] = {
      {"5C0FFEE12345", Edition::Standard}, {"5c0ffee12346", Edition::Plim},    {"5C0FFEE12347", Edition::Kovo},
      {"A1B2C3D4E5F6", Edition::Standard}, {"0123456789AB", Edition::Unknown},  // 404
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.sn), c.type) << c.sn;
  // The service is asked in lower case, once per lookup.
  EXPECT_EQ(site_->Count(path(fakes::product::kStandardSN)), 1);
  EXPECT_EQ(site_->Count(path("0123456789ab")), 1);
  // The first case passed this SN in upper case, so a zero here shows that its spelling was
  // changed before sending.
  EXPECT_EQ(site_->Count(path("5C0FFEE12345")), 0);

  // This SN has the right length of 12; the slash alone breaks the rule.
  EXPECT_EQ(lookup("5c0ffee1234/"), Edition::Unknown) << "an SN that breaks the rule is never sent";
  // Five requests for the five cases above: the refused SN added none.
  EXPECT_EQ(site_->CountMatching("/v1/*"), 5);
  // An empty service address ends the lookup before any request is made.
  EXPECT_EQ(ProductService("").Lookup(base::Context::Background(), "5c0ffee12346"), Edition::Unknown);
}

// Each case puts one rule on the address of a card that otherwise answers Plim, so an Unknown
// comes from the rule and not from the card.
TEST_F(LookupTest, EveryFailureIsUnknown) {
  const std::string plim = path(fakes::product::kPlimSN);
  // The fixed text around the padding is 24 bytes. With `kLookupBodyCap - 40` spaces the body is
  // 16 bytes under the cap and parses; with `kLookupBodyCap` spaces it is 24 over, and the cut
  // loses the closing quote and brace. "PLIM" stands at the front in both, so the edition would be
  // found if a cut body were still used.
  auto cutAt = [](size_t n) { return R"({"data":"PLIM","pad":")" + std::string(n, ' ') + R"("})"; };
  struct Case {
    const char* name;
    fakes::Rule rule;
    Edition type;
  } cases[] = {
      {"rate limited", {.path = plim, .status = 429, .retryAfter = "1"}, Edition::Unknown},
      {"server error", {.path = plim, .status = 503}, Edition::Unknown},
      {"a page that is not JSON", {.path = plim, .status = 200, .body = "<html>PLIM</html>"}, Edition::Unknown},
      {"cut off by the connection", {.path = plim, .truncateAfter = 10}, Edition::Unknown},
      {"an answer within the cap", {.path = plim, .status = 200, .body = cutAt(kLookupBodyCap - 40)}, Edition::Plim},
      {"an answer past the cap", {.path = plim, .status = 200, .body = cutAt(kLookupBodyCap)}, Edition::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_->SetKnobs({.rules = {c.rule}});
    EXPECT_EQ(lookup(fakes::product::kPlimSN), c.type);
  }
  // Without the rules the same card must answer again, which shows that a failed lookup leaves
  // nothing behind at the site.
  site_->SetKnobs({});
  EXPECT_EQ(lookup(fakes::product::kPlimSN), Edition::Plim) << "the site answers again";
}

TEST_F(LookupTest, SlowAnswerEndsAtTheLimit) {
  // At one byte a second the answer cannot be complete within the 300 ms used below.
  site_->SetKnobs({.rules = {{.path = path(fakes::product::kPlimSN), .bytesPerSecond = 1}}});
  // The limit of the lookup itself, and one that comes with the request.
  EXPECT_EQ(ProductService(site_->Origin(), 300ms).Lookup(base::Context::Background(), fakes::product::kPlimSN),
            Edition::Unknown);
  // The helper's service has the default limit of 8 seconds, so here the caller's shorter context
  // is what ends the lookup.
  EXPECT_EQ(lookup(fakes::product::kPlimSN, base::Context::WithTimeout(base::Context::Background(), 300ms)),
            Edition::Unknown);
  // A context that has ended before the call must give Unknown as well, through the child context
  // that `Lookup` derives from it.
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled->Cancel();
  EXPECT_EQ(lookup(fakes::product::kPlimSN, cancelled), Edition::Unknown);
}

}  // namespace
}  // namespace cards
