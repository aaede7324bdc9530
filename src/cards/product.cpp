/*
 * Asks a web service which edition a card is and boils the answer down to an `Edition`. `Lookup`
 * checks the SN, sends one GET and collects a capped body; `ProductValue` then picks one text out
 * of the JSON, and `ProductType` classes that text. Failures along this path end in
 * `Edition::Unknown`, so a caller cannot tell a refused request from an answer that names nothing.
 */
#include <fmt/format.h>

#include <array>

#include "base/strings.h"
#include "build_info.h"
#include "cards/cards.h"

namespace cards {

namespace {

// The pointer refers into `j`, so it holds only while that document lives unchanged.
const base::Json* member(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const base::Json* object(const base::Json& j, const char* key) {
  const base::Json* v = member(j, key);
  return v && v->is_object() ? v : nullptr;
}

// The first of `keys` that holds non-empty text.
std::string firstText(const base::Json& j, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const base::Json* v = member(j, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  }
  return "";
}

}  // namespace

std::string ProductValue(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) return "";
  const base::Json* candidate = &*doc;
  const base::Json* data = member(*doc, "data");
  // Text here wins even when empty: {"data":"","product_key":"plim"} gives "" and not "plim".
  if (data && data->is_string()) return data->get<std::string>();
  // The service wraps its answer in "data" or not, and names the device or
  // the product inside; the first that is an object holds the keys.
  const base::Json& outer = data && data->is_object() ? *data : *doc;
  if (const base::Json* device = object(outer, "device")) {
    candidate = device;
  } else if (const base::Json* product = object(outer, "product")) {
    candidate = product;
  } else {
    candidate = &outer;
  }

  if (auto key = firstText(*candidate, {"product_key", "productKey"}); !key.empty()) return key;
  for (const char* flag : {"is_plim", "isPlim"}) {
    const base::Json* v = member(*candidate, flag);
    // A false flag settles the answer as "standard", and a product type beside it is not read; a
    // flag that is no boolean is passed over.
    if (v && v->is_boolean()) return std::string(ToString(v->get<bool>() ? Edition::Plim : Edition::Standard));
  }
  return firstText(*candidate, {"product_type", "productType", "type", "product_code", "productCode"});
}

std::string_view ToString(Edition edition) {
  // In the enumerators' order.
  static constexpr std::array<std::string_view, 4> kNames = {"unknown", "standard", "plim", "kovo"};
  const auto i = static_cast<size_t>(edition);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

Edition ProductType(std::string_view value) {
  // The words between spaces, underscores and tabs, joined by dashes.
  std::string words, word;
  // Skipping empty words makes a run of separators count once and drops those at the ends:
  // "kovo_solvenar_" becomes "kovo-solvenar".
  auto endWord = [&] {
    if (word.empty()) return;
    if (!words.empty()) words += '-';
    words += word;
    word.clear();
  };
  for (char c : base::ToLower(base::TrimSpace(value))) {
    if (c == ' ' || c == '_' || c == '\t') {
      endWord();
    } else {
      // A dash is an ordinary character here, so "kovo-_solvenar" becomes "kovo--solvenar", which
      // is Standard.
      word += c;
    }
  }
  endWord();

  if (words.empty()) return Edition::Unknown;
  if (words == "kovo-solvenar") return Edition::Kovo;
  if (words == "plim" || words == "plimcard" || words.starts_with("plim-") ||
      words.find("plim-card") != std::string::npos) {
    return Edition::Plim;
  }
  return Edition::Standard;
}

ProductService::ProductService(std::string base, std::chrono::milliseconds limit)
    : base_(std::move(base)), limit_(limit), http_([limit] {
        base::HttpClient::Options opts;
        opts.userAgent = fmt::format("AISolvenarPlays/{} (desktop)", build::kVersion);
        opts.timeout = limit;
        return opts;
      }()) {
  while (base_.ends_with('/')) base_.pop_back();
}

Edition ProductService::Lookup(const base::Ctx& parent, std::string_view sn) const {
  // An SN that passes is 12 hexadecimal digits, so it needs no escaping in the address below.
  if (!ValidSN(sn) || base_.empty()) return Edition::Unknown;
  auto ctx = base::Context::WithTimeout(parent, limit_);
  base::HttpRequest req;
  req.url = base_ + "/v1/toys/sn/" + base::ToLower(sn) + "/product";
  req.headers.Set("Accept", "application/json");

  std::string body;
  bool answered = false;
  if (auto resp = http_.Open(ctx, req); resp && resp->status() == 200) {
    // Only the first kLookupBodyCap bytes are read; an answer cut there
    // reads as one that names nothing.
    answered = resp->Read([&](std::string_view chunk) {
                     // The body never grows past the cap, so the subtraction cannot wrap: with 10
                     // bytes of room left, a chunk of 100 adds 10 and the false below stops the
                     // read.
                     body.append(chunk.substr(0, kLookupBodyCap - body.size()));
                     return body.size() < kLookupBodyCap;
                   })
                   .has_value();
  }
  ctx->Cancel();
  return answered ? ProductType(ProductValue(body)) : Edition::Unknown;
}

}  // namespace cards
