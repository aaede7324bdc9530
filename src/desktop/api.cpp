/*
 * Serve checks a request's method and body size, finds the handler by exact method and path, and
 * returns its answer. Reply, Ok, Refuse and Answer build the JSON responses. The registration
 * functions fill the table through add during the first APIRoutes call; afterwards it is only
 * read.
 */
#include "desktop/api.h"

#include <fmt/format.h>

namespace desktop {

const base::Error ErrNotAvailable("not available");
const base::Error ErrBodyTooLarge(fmt::format("request body too large (limit {} bytes)", kMaxBody));

Response Reply(int status, const base::Json& value) {
  Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.body = base::EncodeJSON(value) + "\n";
  return res;
}

Response Ok() { return Reply(200, base::Json{{"ok", true}}); }

Response Refuse(std::string_view code, const base::Error& err) {
  return Reply(400, base::Json{{"code", code}, {"error", err.message()}});
}

Response Refuse(const base::Error& err) {
  // Kept in a local because the call below takes only a view of it.
  const std::string code = err.code();
  return Refuse(code.empty() ? base::codes::kOther : std::string_view(code), err);
}

Response Answer(const base::Result<>& r) { return r ? Ok() : Refuse(r.error()); }

Routes& Routes::Get(std::string_view path, std::function<Response(const Api&)> fn) {
  return add("GET", path, [fn = std::move(fn)](const Api& api, const Request&) { return fn(api); });
}

Routes& Routes::add(std::string_view method, std::string_view path, Handler fn) {
  // try_emplace keeps the first handler on a duplicate, and the throw then stops the table from
  // being built.
  auto [it, added] = exact_.try_emplace({std::string(method), std::string(path)}, std::move(fn));
  if (!added) throw std::logic_error(fmt::format("route {} {} registered twice", method, path));
  return *this;
}

Response Routes::Serve(const Api& api, const Request& req) const {
  if (req.method != "GET" && req.method != "POST") return TextResponse(405, "Method not allowed");
  // A body of exactly 1048576 bytes still passes. The size is tested before the lookup, so an
  // oversized POST to an unknown path gets 400, not 404.
  if (req.method == "POST" && req.body.size() > kMaxBody) {
    return Refuse(base::codes::kRequest, ErrBodyTooLarge);
  }
  auto it = exact_.find(std::pair{req.method, req.path});
  if (it == exact_.end()) return TextResponse(404, "404 page not found");
  return it->second(api, req);
}

const Routes& APIRoutes() {
  static const Routes routes = [] {
    Routes r;
    AddStateRoutes(r);
    AddLibraryRoutes(r);
    AddDeviceRoutes(r);
    AddBackupRoutes(r);
    AddSystemRoutes(r);
    AddBleRoutes(r);
    AddCommunityRoutes(r);
    AddCardRoutes(r);
    return r;
  }();
  return routes;
}

}  // namespace desktop
