// The in-process asset handler: plays:// requests of the web view go to the
// local server on a worker thread, and their answers come back to WebKit on
// the main thread.

#include <libsoup/soup.h>

#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "window/gtk/app.h"

namespace window::gtk {

namespace {

constexpr size_t kMaxBody = 64 << 20;  // far above anything the page posts

// Reads the request body into `body`: 0, or the status that refuses it.
// WebKit hands the body over as a stream backed by memory (or by blob data it
// owns), so it is read here on the main thread.
int readBody(WebKitURISchemeRequest* request, std::string& body) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return 0;
  int refused = 0;
  char buf[16384];
  while (!refused) {
    GError* err = nullptr;
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, &err);
    if (n < 0) {
      base::LogLine(std::string("window: reading a request body: ") + err->message);
      g_error_free(err);
      refused = 400;
    } else if (n == 0) {
      break;
    } else if (body.size() + static_cast<size_t>(n) > kMaxBody) {
      refused = 413;
    } else {
      body.append(buf, static_cast<size_t>(n));
    }
  }
  g_object_unref(stream);
  return refused;
}

}  // namespace

struct Dispatcher::Done {
  Dispatcher* self;
  WebKitURISchemeRequest* request;  // one reference, given up in finish
  desktop::Response response;
};

void Dispatcher::Handle(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  desktop::Headers headers;
  if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    const char* name = nullptr;
    const char* value = nullptr;
    soup_message_headers_iter_init(&it, in);
    while (soup_message_headers_iter_next(&it, &name, &value)) headers.Add(name, value);
  }
  std::string body;
  const int refused = readBody(request, body);

  auto* done = new Done{this, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}};
  ++running_;
  if (refused) {
    done->response = SchemeRefusal(refused);
    g_idle_add(finish, done);
    return;
  }
  auto ctx = base::Context::WithCancel(root_);
  auto serve = [this, done, ctx, method = std::string(method ? method : "GET"), uri = std::move(uri),
                headers = std::move(headers), body = std::move(body)]() mutable {
    try {
      done->response = ServeScheme(server_, std::move(method), uri, std::move(headers), std::move(body), ctx);
    } catch (const std::exception& e) {
      // Nothing may escape a worker thread; the page sees a failed request.
      base::LogLine(std::string("window: serving ") + uri + ": " + e.what());
      done->response = SchemeRefusal(500);
    }
    g_idle_add(finish, done);
  };
  try {
    std::thread(std::move(serve)).detach();
  } catch (const std::system_error& e) {
    base::LogLine(std::string("window: no thread for a request: ") + e.what());
    done->response = desktop::TextResponse(503, "Service Unavailable");
    g_idle_add(finish, done);
  }
}

gboolean Dispatcher::finish(gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  desktop::Response& res = done->response;

  const gsize size = res.body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(res.body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status),
                                        soup_status_get_phrase(static_cast<guint>(res.status)));
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers.All()) {
    if (base::EqualFold(name, "Content-Type")) webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(out, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, out);  // takes `out`
  webkit_uri_scheme_request_finish_with_response(done->request, response);

  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(done->request);
  --done->self->running_;
  return G_SOURCE_REMOVE;
}

void Dispatcher::Drain() {
  root_->Cancel();
  while (running_ > 0) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace window::gtk
