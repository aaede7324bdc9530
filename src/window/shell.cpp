/*
 * Holds the window logic that needs no toolkit types. ServeScheme checks and splits a page
 * address, fills a desktop::Request and calls the server directly, so its thread is busy until the
 * answer is ready; an address it rejects never reaches the server and gets a SchemeRefusal. The
 * picker functions only describe a dialog for other code to show, and CheckWebURL judges a link by
 * its scheme alone.
 */
#include "window/shell.h"

#include "base/fs.h"
#include "base/strings.h"
#include "desktop/wire.h"

namespace window {

namespace {

// Each pattern as written and in upper case: the toolkit matches names case
// by case, and pictures from cameras often end in ".JPG".
std::vector<std::string> withUpperCase(std::initializer_list<std::string_view> patterns) {
  // The patterns as written come first, then the capitals: "*.bin" yields "*.bin" and "*.BIN".
  std::vector<std::string> out;
  for (auto p : patterns) out.emplace_back(p);
  for (auto p : patterns) {
    std::string upper(p);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    out.push_back(std::move(upper));
  }
  return out;
}

}  // namespace

desktop::Response SchemeRefusal(int status, std::string_view message) {
  desktop::Response res = desktop::TextResponse(status, message.empty() ? desktop::StatusText(status) : message);
  // A refusal does not pass through ServeHTTP, so its security headers are set here.
  desktop::SetSecurityHeaders(res);
  return res;
}

desktop::Response ServeScheme(const desktop::Server& server, std::string method, std::string_view uri,
                              desktop::Headers headers, std::string body, base::Ctx ctx) {
  const std::string prefix = std::string(kScheme) + "://";
  if (uri.size() < prefix.size() || !base::EqualFold(uri.substr(0, prefix.size()), prefix)) {
    return SchemeRefusal(400);
  }
  std::string_view rest = uri.substr(prefix.size());
  // The fragment is cut first, so it cannot end up in the host or the query. After the prefix,
  // "h/a?b=1#c" splits into host h, path /a and query b=1.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t hostEnd = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, hostEnd);
  // substr would throw for npos, hence the separate empty case.
  rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
  if (host != kHost) return SchemeRefusal(403, "Invalid Host");

  desktop::Request req;
  req.method = method.empty() ? "GET" : std::move(method);
  std::string_view rawPath = rest;
  // Splitting before decoding keeps an encoded question mark inside the path; the query is passed
  // on undecoded.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    req.query = std::string(rest.substr(q + 1));
  }
  if (rawPath.empty()) rawPath = "/";
  auto path = desktop::DecodePath(rawPath);
  if (!path) return SchemeRefusal(400);
  req.path = std::move(*path);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.ctx = std::move(ctx);

  desktop::Response res = server.ServeHTTP(req);
  if (req.method == "HEAD") res.body.clear();
  return res;
}

PickerSpec FolderPicker(const std::string& title, const std::string& current) {
  PickerSpec spec;
  spec.title = title;
  spec.folder = true;
  // Without a current folder startFolder stays empty, and the dialog code then sets no starting
  // folder.
  if (!current.empty()) spec.startFolder = base::DirName(current);
  return spec;
}

PickerSpec FirmwarePicker(const std::string& title) {
  PickerSpec spec;
  spec.title = title;
  spec.filterName = "Firmware (*.bin)";
  spec.patterns = withUpperCase({"*.bin"});
  return spec;
}

PickerSpec ImagePicker(const std::string& title) {
  PickerSpec spec;
  spec.title = title;
  spec.filterName = "Images (*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp;*.heic)";
  spec.patterns = withUpperCase({"*.png", "*.jpg", "*.jpeg", "*.webp", "*.gif", "*.bmp", "*.heic"});
  return spec;
}

base::Result<> CheckWebURL(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() > scheme.size() && base::EqualFold(url.substr(0, scheme.size()), scheme)) return {};
  }
  return base::Fail("refusing to open \"" + std::string(url) + "\": only http and https addresses are opened");
}

}  // namespace window
