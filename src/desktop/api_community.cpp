// The community relay: one allow-listed site call at a time, made by the
// account client with the session the program keeps.

#include "base/context.h"
#include "desktop/api.h"
#include "desktop/wire.h"

namespace desktop {

namespace {

// Text left empty means the key was absent, null or empty; relay turns an empty method into GET.
struct RelayRequest {
  std::string method, path, query;
  std::optional<base::Json> body;  // absent or null: none given
};

// Reads the body by hand, ignoring unknown keys. For example, {"method":null} leaves the method
// empty, while {"path":5} is refused with "path" must be text.
base::Result<RelayRequest> decodeRelay(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("request body must be a JSON object");
  RelayRequest r;
  for (auto [key, field] : {std::pair{"method", &r.method}, {"path", &r.path}, {"query", &r.query}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(fmt::format("\"{}\" must be text", key));
    *field = it->get<std::string>();
  }
  if (auto it = doc->find("body"); it != doc->end() && !it->is_null()) r.body = *it;
  return r;
}

// Keeps the site's outcome apart from the relay's own: a 404 from the site is answered with 200
// and {"status":404,"data":...}, while a call that could not be made is refused here.
Response relay(const Api& api, const Request& req) {
  if (!api.Account) return Refuse(base::codes::kNetwork, base::Error("community account unavailable"));
  auto r = decodeRelay(req.body);
  if (!r) return Refuse(base::codes::kRequest, r.error());
  if (r->method.empty()) r->method = "GET";
  // Checked after the default method is filled in, so a request without one is judged as the GET
  // it becomes.
  if (!account::Allowed(r->method, r->path)) {
    return Reply(403, base::Json{{"code", base::codes::kRequest}, {"error", account::ErrNotAllowed.message()}});
  }
  std::optional<std::string> body;
  if (r->body) {
    // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
    // would throw.
    body = r->body->dump(-1, ' ', false, base::Json::error_handler_t::replace);
  } else if (r->method != "GET") {
    body = "{}";  // the site reads a JSON object from every call that changes something
  }
  // The limit is laid over the request's own context, not a fresh one.
  auto ctx = base::Context::WithTimeout(req.ctx, account::kRequestLimit);
  auto resp = api.Account->Do(ctx, r->method, r->path, r->query, body);
  if (!resp) return Refuse(base::codes::kNetwork, resp.error());

  base::Json data;
  // An empty body is made a parse failure so that it shares the fallback below: a page of HTML or
  // nothing at all still gives the client an object, with the status's phrase as "detail".
  auto parsed = resp->Body.empty() ? base::Result<base::Json>(std::unexpected(base::Error("empty")))
                                   : base::ParseJSON(resp->Body);
  if (parsed) {
    data = std::move(*parsed);
  } else {
    data = base::Json{{"detail", ReasonPhrase(resp->Status)}};
  }
  return Reply(200, base::Json{{"status", resp->Status}, {"data", std::move(data)}});
}

}  // namespace

void AddCommunityRoutes(Routes& r) { r.PostRaw("/api/community", relay); }

}  // namespace desktop
