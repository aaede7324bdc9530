/*
 * Runs HTTP exchanges on libcurl, each on its own pair of multi and easy handles borrowed from a
 * pool in the client. Open sets up the pair and drives the transfer only until the final header
 * block is in; the response then owns the unfinished transfer, and Read drives the rest into the
 * caller's sink. Curl's callbacks run inside those calls and leave what they learn in the
 * Transfer, where the drive loop looks for it. Destroying a Transfer detaches its handle and
 * returns the pair to the pool. Cookies, when kept, live in one curl share that joins all the
 * handles.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <mutex>

#include "base/http_internal.h"

namespace base {

namespace {

// The flag covers the whole process: later clients skip the setup, and one built at the same
// moment waits until it is complete.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle transfer slots kept per client; each multi handle holds its own
// connection cache, so reusing slots reuses connections.
constexpr size_t kMaxIdleSlots = 16;

// Serves one transfer at a time. Either handle may be null after construction, so take checks both
// before handing a slot out.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  // By this point release has removed the easy handle from the multi handle, so the two can be
  // freed one after the other.
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Lets a context's end reach a transfer's poll from another thread, and
// only while the transfer still owns its multi handle.
struct Waker {
  // Held both while waking and while clearing the pointer, so the multi handle cannot be pooled or
  // freed in the middle of a wakeup.
  std::mutex mu;
  CURLM* multi = nullptr;
};

}  // namespace

// ---- client state shared with its responses ----

struct HttpClient::Shared {
  // Written only by the constructor, which is why requests read it without a lock.
  Options opts;
  CURLSH* share = nullptr;  // the cookie store, when kept
  // Indexed by curl's own lock kind. The callbacks ignore the requested access mode, so readers
  // exclude each other too.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex poolMu;
  std::vector<std::unique_ptr<Slot>> idle;
  // Serializes use of cookieEasy, since curl forbids using one easy handle from two threads at
  // once. The cookies themselves are guarded by `locks`.
  std::mutex cookieMu;
  CURL* cookieEasy = nullptr;  // a handle on the share for import and export

  // Curl refuses to free a share that easy handles still use, and a reset handle stays on its
  // share, so the idle slots and cookieEasy must go first. Running transfers cannot exist here,
  // because each holds a reference to this object.
  ~Shared() {
    idle.clear();
    if (cookieEasy) curl_easy_cleanup(cookieEasy);
    if (share) curl_share_cleanup(share);
  }

  // Prefers the slot returned last, whose connections are the most likely to be still open. New
  // handles are made outside the lock so that their setup does not hold up other requests. Null
  // means that curl could not create one.
  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  // With 16 slots already idle, a seventeenth is destroyed instead of kept, which closes its
  // connections.
  void give(std::unique_ptr<Slot> s) {
    std::lock_guard lock(poolMu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(s));
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

// ---- one exchange ----

struct HttpResponse::Transfer {
  // Keeps the pool and cookie store alive, so a response may outlive the client that opened it.
  std::shared_ptr<HttpClient::Shared> owner;
  std::unique_ptr<Slot> slot;
  Ctx ctx;
  std::shared_ptr<Waker> waker;
  uint64_t onDoneID = 0;
  bool attached = false;
  std::string method;
  std::string url;
  curl_slist* headerList = nullptr;
  // Curl gets a pointer to these bytes, not a copy, so they must not change until the transfer
  // ends.
  std::string body;
  bool follow = false;
  // Curl writes here during the transfer. This buffer and the callbacks rely on the Transfer's
  // heap address, which stays the same when the owning response is moved.
  char errbuf[CURL_ERROR_SIZE] = {};

  // What has arrived so far.
  int status = 0;
  HttpHeaders headers;
  bool headersDone = false;
  bool paused = false;  // the body began before anyone read; curl holds it
  // Points at the caller's sink and is set only while Read runs; null tells onBody to pause.
  const BodySink* sink = nullptr;
  // The sink returned false or threw; sinkError tells the two apart.
  bool stopped = false;
  std::optional<Error> sinkError;
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() { release(); }

  // Does nothing without a slot, so it may run twice or after a failed setup. The context's
  // callback is cut off before the multi handle goes back to the pool, where another transfer
  // could pick it up.
  void release() {
    if (!slot) return;
    if (onDoneID) ctx->RemoveOnDone(onDoneID);
    onDoneID = 0;
    if (waker) {
      // A callback already in progress holds this lock, so clearing waits for its wakeup to
      // return; one that comes later finds null.
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    }
    // Curl may use the header list while the transfer is attached, so detaching comes before
    // freeing it.
    if (attached) curl_multi_remove_handle(slot->multi, slot->easy);
    attached = false;
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
    // curl_easy_reset forgets the cookie-file list without freeing it;
    // clearing it first frees it (cookies in the client's store stay).
    if (owner->share) curl_easy_setopt(slot->easy, CURLOPT_COOKIEFILE, nullptr);
    // Drops the options that point into this Transfer, while open connections and the share
    // survive for the next request.
    curl_easy_reset(slot->easy);
    owner->give(std::move(slot));
  }

  std::string op() const { return detail::OpText(method, url); }
  // Dereferences the context's error, so call it only once Done() is true.
  Error canceled() const { return Error::Wrap(*ctx->Err(), op()); }
  Error netError(std::string_view reason) const { return Error(fmt::format("{}: {}", op(), reason)); }

  // Exceptions must not unwind through curl's C code, so they are stored here and rethrown as an
  // ordinary error result by drive or Read.
  bool deliver(std::string_view chunk) {
    try {
      return (*sink)(chunk);
    } catch (const std::exception& e) {
      sinkError = Error(std::string("reading response body: ") + e.what());
    } catch (...) {
      sinkError = Error("reading response body: unknown failure");
    }
    return false;
  }

  // Runs the transfer until its final header block is in (untilHeaders) or
  // until it ends.
  Result<> drive(bool untilHeaders) {
    for (;;) {
      // Tested before `finished`: a transfer that breaks after its headers still gives a response,
      // and Read reports the failure later from the stored result.
      if (untilHeaders && headersDone) return {};
      if (finished) break;
      if (ctx->Done()) return Fail(canceled());
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) return Fail(netError(curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(slot->multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      // Skips the wait when the top of the loop can already decide; polling here could delay a
      // complete answer by up to a second.
      if (finished || (untilHeaders && headersDone)) continue;
      // Woken early by socket activity, curl's own timers or the context's end.
      mc = curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Fail(netError(curl_multi_strerror(mc)));
    }
    // The order matters. A throwing sink also ends in a write error, so its own message goes
    // first; a sink that merely stopped counts as success; and an abort made by onProgress is
    // reported as cancellation, not as a network failure.
    if (sinkError) return Fail(*sinkError);
    if (result == CURLE_OK) return {};
    if (stopped && result == CURLE_WRITE_ERROR) return {};
    if (ctx->Done()) return Fail(canceled());
    return Fail(netError(errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(result)));
  }

  // Curl passes one header line per call, including the blank line that ends a block. Returning
  // anything but the full length would abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->headersDone) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block: an interim answer or a redirect came before it.
      t->headers = HttpHeaders();
      t->status = 0;
      // For "HTTP/1.1 404 Not Found" the space is at index 8, and the digits build 4, 40, 404
      // until the next space. A line without a code leaves 0.
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          t->status = t->status * 10 + (line[i] - '0');
        }
      }
      return len;
    }
    if (line.empty()) {
      // A 100 block is passed over, and so is a 302 with Location when redirects are followed. The
      // same 302 is final when following is off or Location is absent.
      bool interim = t->status < 200;
      bool redirect = t->follow && t->status >= 300 && t->status < 400 && t->headers.Has("Location");
      if (!interim && !redirect) t->headersDone = true;
      return len;
    }
    detail::AddHeaderLine(t->headers, line);
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->headersDone = true;
    // Accepting 0 bytes of a piece makes curl fail with a write error, which drive turns into
    // success if the sink chose to stop.
    if (t->stopped) return 0;
    if (!t->sink) {
      // Nobody reads yet: curl keeps this piece and stops receiving, so
      // nothing piles up between Open and Read.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->deliver(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }

  // Lets a cancelled context abort work inside curl_multi_perform, between drive's own checks.
  // Nonzero means abort.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
  }
};

// ---- response ----

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
// Defaulted here because destroying or replacing the owned Transfer needs its complete type.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

void HttpResponse::Close() { t_.reset(); }

Result<> HttpResponse::Read(const BodySink& sink) {
  // The body can be read once; a second call fails even if the first one ended in an error.
  if (!t_) return Fail("response body already read or closed");
  std::unique_ptr<Transfer> t = std::move(t_);  // the slot goes back to the pool on every way out
  // Set before unpausing, because curl can call onBody from within curl_easy_pause.
  t->sink = &sink;
  if (t->paused) {
    t->paused = false;
    // Hands the held piece to the sink at once.
    CURLcode rc = curl_easy_pause(t->slot->easy, CURLPAUSE_CONT);
    // The sink's outcome is examined before rc, since a sink that stops also makes curl return an
    // error here.
    if (t->sinkError) return Fail(*t->sinkError);
    if (t->stopped) return {};
    if (rc != CURLE_OK) return Fail(t->netError(curl_easy_strerror(rc)));
  }
  auto r = t->drive(false);
  t->sink = nullptr;
  return r;
}

// ---- client ----

HttpClient::HttpClient(Options options) : shared_(std::make_shared<Shared>()) {
  globalInit();
  shared_->opts = std::move(options);
  if (shared_->opts.cookies) {
    CURLSH* sh = curl_share_init();
    // Without a share the client still works but keeps no cookies, and the cookie methods report
    // the store as not enabled.
    if (sh) {
      curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lockShare);
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlockShare);
      curl_share_setopt(sh, CURLSHOPT_USERDATA, shared_.get());
      // Cookies alone are shared; connections stay with their slots.
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      shared_->share = sh;
      shared_->cookieEasy = curl_easy_init();
      if (shared_->cookieEasy) {
        curl_easy_setopt(shared_->cookieEasy, CURLOPT_SHARE, sh);
        curl_easy_setopt(shared_->cookieEasy, CURLOPT_COOKIEFILE, "");
      }
    }
  }
}

HttpClient::~HttpClient() = default;

const HttpClient::Options& HttpClient::options() const { return shared_->opts; }

Result<HttpResponse> HttpClient::Open(const Ctx& ctxIn, const HttpRequest& req) const {
  auto t = std::make_unique<HttpResponse::Transfer>();
  // Set before a slot is taken, because release returns the slot through it on every early exit
  // below.
  t->owner = shared_;
  t->ctx = ctxIn ? ctxIn : Context::Background();
  t->method = req.method.empty() ? "GET" : req.method;
  t->url = req.url;
  if (auto ok = detail::CheckRequest(t->method, req); !ok) return Fail(ok.error());
  if (t->ctx->Done()) return Fail(t->canceled());
  t->slot = shared_->take();
  if (!t->slot) return Fail(t->netError("cannot create a transfer handle"));

  const Options& o = shared_->opts;
  CURL* e = t->slot->easy;
  // A positive request timeout wins over the client's. Curl counts it over the whole transfer, so
  // time spent between Open and Read uses it up too.
  auto timeout = req.timeout.count() > 0 ? req.timeout : o.timeout;
  t->follow = o.maxRedirects > 0;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which do not suit a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.maxRedirects));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // any compression curl can undo
  // Otherwise a proxy's "200" reply to CONNECT would reach onHeader and pass for the final header
  // block.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!o.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());
  if (!o.trustFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.trustFile.c_str());
  if (shared_->share) {
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the engine on, with no file to read
  }

  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    // A failed append returns null and leaves the old list intact, so `list` is replaced only on
    // success and can still be freed.
    if (curl_slist* l = curl_slist_append(list, line.c_str())) list = l;
  };
  for (const auto& [name, value] : req.headers.All()) {
    // "Name;" is curl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (req.body) {
    append("Expect:");  // no 100-continue round trip
    // A name with nothing after the colon removes the form content type that curl would add by
    // itself.
    if (!req.headers.Has("Content-Type")) append("Content-Type:");
    t->body = *req.body;
  }
  t->headerList = list;
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (t->method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Posting fields makes curl send POST; this replaces the word, so a GET or PUT with a body
    // goes out under its own name.
    if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    // A POST without a body still sets a size of 0, or curl would try to read one through its read
    // callback.
    if (req.body || t->method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpResponse::Transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  // Curl calls onProgress only when this is off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (CURLMcode mc = curl_multi_add_handle(t->slot->multi, e); mc != CURLM_OK) {
    return Fail(t->netError(curl_multi_strerror(mc)));
  }
  t->attached = true;
  t->waker = std::make_shared<Waker>();
  // Filled in before registration, as the context may end on another thread at any moment. The
  // callback shares ownership of the Waker, which may therefore outlive the Transfer.
  t->waker->multi = t->slot->multi;
  t->onDoneID = t->ctx->OnDone([w = t->waker] {
    std::lock_guard lock(w->mu);
    if (w->multi) curl_multi_wakeup(w->multi);
  });

  if (auto r = t->drive(true); !r) return Fail(r.error());
  if (!t->headersDone && !t->finished) return Fail(t->netError("no response"));

  HttpResponse resp(nullptr);
  resp.status_ = t->status;
  resp.headers_ = std::move(t->headers);
  char* effective = nullptr;
  // The string belongs to the easy handle, so it is copied while the transfer still holds that
  // handle. After redirects it names the last address.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    resp.url_ = effective;
  } else {
    resp.url_ = t->url;
  }
  resp.t_ = std::move(t);
  return resp;
}

Result<std::string> HttpClient::ExportCookies() const {
  if (!shared_->cookieEasy) return Fail("cookie store not enabled");
  std::lock_guard lock(shared_->cookieMu);
  curl_slist* list = nullptr;
  // An empty store gives a null list and thus an empty text, not an error.
  if (CURLcode rc = curl_easy_getinfo(shared_->cookieEasy, CURLINFO_COOKIELIST, &list); rc != CURLE_OK) {
    return Fail(std::string("exporting cookies: ") + curl_easy_strerror(rc));
  }
  std::string out;
  for (curl_slist* l = list; l; l = l->next) {
    out += l->data;
    out += '\n';
  }
  curl_slist_free_all(list);
  return out;
}

// Takes the lines ExportCookies writes. The first bad line ends the import, but cookies from
// earlier lines stay.
Result<> HttpClient::ImportCookies(std::string_view text) const {
  if (!shared_->cookieEasy) return Fail("cookie store not enabled");
  std::lock_guard lock(shared_->cookieMu);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines starting with # are comments, except that "#HttpOnly_" is the prefix of a real cookie.
    if (line.empty() || (line.front() == '#' && !line.starts_with("#HttpOnly_"))) continue;
    // Curl reads a C string and would silently cut the line at a zero byte.
    if (line.find('\0') != std::string_view::npos) return Fail("importing cookies: invalid line");
    std::string one(line);
    if (CURLcode rc = curl_easy_setopt(shared_->cookieEasy, CURLOPT_COOKIELIST, one.c_str()); rc != CURLE_OK) {
      return Fail(std::string("importing cookies: ") + curl_easy_strerror(rc));
    }
  }
  return {};
}

Result<> HttpClient::ClearCookies() const {
  if (!shared_->cookieEasy) return Fail("cookie store not enabled");
  std::lock_guard lock(shared_->cookieMu);
  // "ALL" is curl's command to erase every cookie; through the share it empties the store for all
  // slots.
  curl_easy_setopt(shared_->cookieEasy, CURLOPT_COOKIELIST, "ALL");
  return {};
}

}  // namespace base
