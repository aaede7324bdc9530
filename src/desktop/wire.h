#pragma once

// HTTP/1.1 as it travels on a socket: reading a request's header, writing
// an answer's. The listener uses these; the window's scheme handler shares
// the path decoding so both transports hand the server the same paths.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/http.h"

namespace desktop {

// Decodes %XX escapes in a request path; a malformed escape stays as
// written. Nothing when an escape decodes to NUL, which no path may hold.
std::optional<std::string> DecodePath(std::string_view raw);

// A request's header, read before any of its body.
struct RequestHead {
  Request request;              // method, decoded path, raw query and fields; no body
  uint64_t contentLength = 0;   // 0 without the field; saturates for absurd values
  bool transferCoded = false;   // a Transfer-Encoding field: the body's end is unknown to us
  bool http10 = false;          // an HTTP/1.0 client: keeping the connection must be said
  bool keepAlive = true;        // the client will send another request on this connection
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
};

// What the bytes received so far make of a request header.
struct ParsedHead {
  size_t size = 0;   // bytes of the header with its empty line (and any blank lines before it); 0: incomplete
  int refusal = 0;   // 400, 414 or 431 when the header cannot be served
  RequestHead head;  // when size > 0 and refusal == 0
};

struct HeadLimits {
  size_t maxLine = 8192;   // the request line (414 beyond)
  size_t maxHead = 32768;  // the whole header (431 beyond)
  size_t maxFields = 100;  // header fields (431 beyond)
};

// Reads a request header from the start of `bytes`. Only what a server can
// frame without doubt passes: one request line "METHOD /path HTTP/1.x",
// well-formed fields (no space before the colon, no folded lines, no control
// characters), and at most one Content-Length of plain digits.
ParsedHead ParseRequestHead(std::string_view bytes, const HeadLimits& limits = {});

// The status line and fields of `res`, framed by Content-Length (none for
// 1xx, 204 and 304), ending with the empty line; a "Connection" field with
// `connection` unless it is empty. Fields whose value could break the
// framing (CR, LF, NUL) are left out.
std::string FormatResponseHead(const Response& res, std::string_view connection);

// True when an answer with `status` carries no body on the wire.
bool StatusHasNoBody(int status);

// The reason phrase of `status` ("Not Found"), or "Status" for one we never send.
std::string_view StatusText(int status);
// The standard reason phrase of any registered status, or empty text.
std::string_view ReasonPhrase(int status);

}  // namespace desktop
