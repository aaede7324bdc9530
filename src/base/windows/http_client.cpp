// The HTTP client over WinHTTP, in its asynchronous mode: the thread of a
// request waits for WinHTTP's callback, for the context's end or for the
// exchange's time limit, whichever comes first, so a blocked exchange ends
// at once. Redirects and cookies are handled here, not by WinHTTP, so that
// every hop sends the cookies that match it and keeps those it is given.

#include "base/http_client.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "base/cookie_jar.h"
#include "base/fs.h"
#include "base/http_internal.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/windows/wide.h"

namespace base {

namespace {

constexpr size_t kMaxTrustFile = 1 << 20;
constexpr DWORD kReadBuffer = 64 * 1024;

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  if (winhttp) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n ? std::string(TrimSpace(Narrow(std::wstring_view(text, n)))) : std::string();
  if (text) LocalFree(text);
  if (message.empty()) message = "error";
  return fmt::format("{} (error {})", message, code);
}

// WinHTTP's failures in the words libcurl uses for them, where it has some.
std::string describe(DWORD code, DWORD secureFailure) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Could not connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection reset or closed by the server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Invalid server response";
    case ERROR_WINHTTP_TIMEOUT:
      return "Operation timed out";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Wine's word for a certificate it does not trust, too.
      return "SSL connect error: no secure channel (an untrusted certificate, or no common protocol)";
    case ERROR_WINHTTP_SECURE_FAILURE: {
      if (secureFailure & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
        return "SSL certificate problem: unable to get local issuer certificate";
      }
      if (secureFailure & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
        return "SSL certificate problem: the certificate does not name the host";
      }
      if (secureFailure & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
        return "SSL certificate problem: certificate has expired or is not yet valid";
      }
      if (secureFailure & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
        return "SSL certificate problem: certificate revoked";
      if (secureFailure & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)
        return "SSL certificate problem: invalid certificate";
      return "SSL connect error: " + systemMessage(code);
    }
    default:
      return systemMessage(code);
  }
}

// ---- a trust file's authorities ----

bool sameCert(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// Whether a certificate's name (one DNS name, "*." for one label at most)
// stands for `host`.
bool nameMatches(std::string_view pattern, std::string_view host) {
  std::string p = ToLower(pattern);
  if (p.ends_with('.')) p.pop_back();
  if (EqualFold(p, host)) return true;
  if (!p.starts_with("*.")) return false;
  auto dot = host.find('.');
  return dot != std::string_view::npos && dot > 0 && EqualFold(std::string_view(p).substr(1), host.substr(dot));
}

// The authorities of a PEM file, trusted in place of the system's.
class TrustAnchors {
 public:
  static Result<std::shared_ptr<const TrustAnchors>> Load(const std::string& path) {
    auto text = ReadFileLimited(path, kMaxTrustFile);
    if (!text) return Fail(Error::Wrap(text.error(), "reading trust file " + path));
    auto anchors = std::make_shared<TrustAnchors>();
    anchors->store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!anchors->store_) return Fail("trust file " + path + ": " + systemMessage(GetLastError()));
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::string_view rest = *text;
    for (;;) {
      auto begin = rest.find(kBegin);
      if (begin == std::string_view::npos) break;
      auto end = rest.find(kEnd, begin);
      if (end == std::string_view::npos) break;
      std::string_view block = rest.substr(begin, end + kEnd.size() - begin);
      rest.remove_prefix(end + kEnd.size());
      DWORD size = 0;
      if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
        continue;
      }
      std::string der(size, '\0');
      if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
        continue;
      }
      PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                         reinterpret_cast<const BYTE*>(der.data()), size);
      if (!cert) continue;
      PCCERT_CONTEXT stored = nullptr;
      if (CertAddCertificateContextToStore(anchors->store_, cert, CERT_STORE_ADD_ALWAYS, &stored)) {
        anchors->certs_.push_back(stored);
      }
      CertFreeCertificateContext(cert);
    }
    if (anchors->certs_.empty()) return Fail("trust file " + path + " holds no certificate");
    return std::shared_ptr<const TrustAnchors>(std::move(anchors));
  }

  TrustAnchors() = default;
  ~TrustAnchors() {
    for (auto c : certs_) CertFreeCertificateContext(c);
    if (store_) CertCloseStore(store_, 0);
  }
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // Empty when the server's certificate chains up to one of these
  // authorities, is valid now, is meant for servers and names `host`;
  // otherwise what is wrong with it.
  std::string Check(PCCERT_CONTEXT server, const std::string& host) const {
    // The chain may go through certificates the server sent along.
    HCERTSTORE both = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (!both) return "SSL certificate problem: " + systemMessage(GetLastError());
    CertAddStoreToCollection(both, store_, 0, 0);
    if (server->hCertStore) CertAddStoreToCollection(both, server->hCertStore, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    BOOL built = CertGetCertificateChain(nullptr, server, nullptr, both, &para, 0, nullptr, &chain);
    CertCloseStore(both, 0);
    if (!built || !chain) return "SSL certificate problem: " + systemMessage(GetLastError());
    std::string problem = checkChain(chain);
    CertFreeCertificateChain(chain);
    if (!problem.empty()) return problem;
    if (!namesHost(server, host)) return fmt::format("SSL certificate problem: the certificate does not name {}", host);
    return {};
  }

 private:
  std::string checkChain(PCCERT_CHAIN_CONTEXT chain) const {
    if (chain->cChain == 0) return "SSL certificate problem: no certificate chain";
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // Everything from the server's certificate up to the first of ours must
    // hold; that ours is no root of the system's is the point of the file.
    constexpr DWORD kAllowed = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                               CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_PARTIAL_CHAIN;
    for (DWORD i = 0; i < simple->cElement; ++i) {
      const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
      DWORD errors = e->TrustStatus.dwErrorStatus & ~kAllowed;
      if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
        return "SSL certificate problem: certificate has expired or is not yet valid";
      }
      if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
        return "SSL certificate problem: certificate not meant for servers";
      if (errors) return fmt::format("SSL certificate problem: certificate not trusted (status {:#x})", errors);
      if (std::any_of(certs_.begin(), certs_.end(), [&](PCCERT_CONTEXT c) { return sameCert(c, e->pCertContext); })) {
        return {};
      }
    }
    return "SSL certificate problem: the certificate is not issued by an authority of the trust file";
  }

  static bool namesHost(PCCERT_CONTEXT cert, const std::string& host) {
    std::string bare = host;
    if (bare.starts_with('[')) bare = bare.substr(1, bare.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, bare.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
    bool sawDNS = false;
    if (PCERT_EXTENSION ext =
            CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension)) {
      CERT_ALT_NAME_INFO* names = nullptr;
      DWORD size = 0;
      if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                              CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        bool match = false;
        for (DWORD i = 0; i < names->cAltEntry && !match; ++i) {
          const CERT_ALT_NAME_ENTRY& n = names->rgAltEntry[i];
          if (n.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
            sawDNS = true;
            match = !isV4 && !isV6 && nameMatches(Narrow(n.pwszDNSName), bare);
          } else if (n.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
            const CRYPT_DATA_BLOB& ip = n.IPAddress;
            match = (isV4 && ip.cbData == 4 && std::memcmp(ip.pbData, &v4, 4) == 0) ||
                    (isV6 && ip.cbData == 16 && std::memcmp(ip.pbData, &v6, 16) == 0);
          }
        }
        LocalFree(names);
        if (match) return true;
        if (sawDNS || isV4 || isV6) return false;
      }
    }
    // No DNS name in the certificate: its common name, as libcurl reads it.
    if (isV4 || isV6) return false;
    wchar_t cn[256] = {};
    if (CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 256) <= 1) {
      return false;
    }
    return nameMatches(Narrow(cn), bare);
  }

  HCERTSTORE store_ = nullptr;
  std::vector<PCCERT_CONTEXT> certs_;
};

// ---- one request handle and what WinHTTP's callbacks report of it ----

// Shared by the waiting thread and WinHTTP's callbacks. WinHTTP holds one
// reference through the request handle's context value until the handle
// closes, so buffers it may still write to outlive a waiter that gave up.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  DWORD done = 0;  // the callback that ended the operation started last
  DWORD error = 0;
  DWORD size = 0;
  DWORD secureFailure = 0;
  bool woken = false;     // the context ended
  std::string certError;  // the trust file's check failed
  bool certChecked = false;

  std::atomic<HINTERNET> request{nullptr};
  std::shared_ptr<const TrustAnchors> trust;
  std::string host;
  std::string body;
  std::string buffer;

  // Closes the request handle once, whoever gets here first.
  void close() {
    if (HINTERNET h = request.exchange(nullptr)) WinHttpCloseHandle(h);
  }

  // Runs the trust file's check on the connection's certificate.
  void checkServer(HINTERNET h) {
    std::string problem;
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!WinHttpQueryOption(h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) {
      problem = "SSL certificate problem: no server certificate";
    } else {
      problem = trust->Check(cert, host);
      CertFreeCertificateContext(cert);
    }
    std::lock_guard lock(mu);
    certChecked = true;
    certError = problem;
  }
};

void CALLBACK onStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (!context) return;
  auto* holder = reinterpret_cast<std::shared_ptr<Pending>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  std::shared_ptr<Pending> p = *holder;
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
    // The connection is up and nothing of the request has left yet: a
    // server that fails the trust file's check gets neither cookies nor body.
    if (p->trust) {
      p->checkServer(h);
      bool failed;
      {
        std::lock_guard lock(p->mu);
        failed = !p->certError.empty();
      }
      if (failed) {
        p->close();
        std::lock_guard lock(p->mu);
        p->done = WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
        p->error = ERROR_WINHTTP_OPERATION_CANCELLED;
        p->cv.notify_all();
      }
    }
    return;
  }
  std::lock_guard lock(p->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) p->secureFailure = *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      p->size = info ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p->size = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      p->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  if (p->done == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return;  // already failed (the trust check)
  p->done = status;
  p->cv.notify_all();
}

// Lets a context's end reach the hop under way, from the thread that ends
// it, without touching the transfer (which may be gone by then).
struct Waker {
  std::mutex mu;
  std::shared_ptr<Pending> current;

  void wake() {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu);
      p = current;
    }
    if (!p) return;
    {
      std::lock_guard lock(p->mu);
      p->woken = true;
    }
    p->cv.notify_all();
    // WinHTTP may block the caller even in its asynchronous mode (Wine
    // reads a chunked body's next chunk in WinHttpReadData itself):
    // closing the handle is what ends such a call.
    p->close();
  }
};

// Makes a transfer's WinHTTP calls on a thread of its own. WinHTTP's
// asynchronous calls may still block their caller (Wine reads a chunked
// body's next chunk inside WinHttpReadData, and closing the handle does
// not end that read): the waiting thread must stay free to return when the
// context ends. A worker that is left blocked finishes its call and exits.
class Worker {
 public:
  static std::shared_ptr<Worker> Start() {
    auto w = std::make_shared<Worker>();
    std::thread([w] { w->loop(); }).detach();
    return w;
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- client state shared with its responses ----

struct HttpClient::Shared {
  Options opts;
  HINTERNET session = nullptr;
  DWORD sessionError = 0;
  std::unique_ptr<CookieJar> jar;  // when kept
  std::shared_ptr<const TrustAnchors> trust;
  std::optional<Error> trustError;

  ~Shared() {
    if (session) WinHttpCloseHandle(session);
  }
};

// ---- one exchange ----

struct HttpResponse::Transfer {
  std::shared_ptr<HttpClient::Shared> owner;
  Ctx ctx;
  Ctx limited;  // ctx, or a child of it ending at the exchange's time limit
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::shared_ptr<Worker> worker;  // started with the first call
  uint64_t onDoneID = 0;
  std::string method;
  std::string url;  // as asked, for failures
  std::chrono::milliseconds limit{0};
  std::shared_ptr<Pending> p;
  HINTERNET connect = nullptr;
  int status = 0;
  HttpHeaders headers;

  ~Transfer() {
    if (onDoneID) limited->RemoveOnDone(onDoneID);
    release();
    if (worker) worker->Stop();
  }

  // Drops the current hop's handles; the connection goes back to WinHTTP's
  // pool only when its body was read to the end.
  void release() {
    if (p) p->close();
    attach(nullptr);
    if (connect) WinHttpCloseHandle(connect);
    connect = nullptr;
  }

  // Makes `next` the hop that the context's end wakes.
  void attach(std::shared_ptr<Pending> next) {
    {
      std::lock_guard lock(waker->mu);
      waker->current = next;
    }
    p = std::move(next);
    if (p && limited->Done()) {
      std::lock_guard lock(p->mu);
      p->woken = true;
    }
  }

  std::string op() const { return detail::OpText(method, url); }
  Error canceled() const { return Error::Wrap(*ctx->Err(), op()); }
  Error netError(std::string_view reason) const { return Error(fmt::format("{}: {}", op(), reason)); }
  Error lastError(std::string_view what) const {
    return netError(fmt::format("{}: {}", what, systemMessage(GetLastError())));
  }

  // Starts an operation with `start` (on the worker: it must own what it
  // uses) and waits for its callback, the context's end or the time limit.
  // Any failure ends the exchange.
  Result<DWORD> run(std::function<BOOL(HINTERNET)> start) {
    if (!p) return Fail(netError("request closed"));
    bool woken;
    {
      std::lock_guard lock(p->mu);
      p->done = 0;
      woken = p->woken;
    }
    HINTERNET h = p->request.load();
    if (!woken && !h) return Fail(netError("request closed"));
    if (!woken) {
      if (!worker) worker = Worker::Start();
      worker->Post([pending = p, h, start = std::move(start)] {
        if (start(h)) return;
        DWORD code = GetLastError();
        {
          std::lock_guard lock(pending->mu);
          // A callback may have failed it already (the trust file's check).
          if (pending->done != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
            pending->done = WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
            pending->error = code;
          }
        }
        pending->cv.notify_all();
      });
    }
    std::unique_lock lock(p->mu);
    p->cv.wait(lock, [&] { return p->done != 0 || p->woken; });
    DWORD done = p->done, error = p->error, secure = p->secureFailure;
    std::string certError = p->certError;
    lock.unlock();
    if (ctx->Done()) {
      release();
      return Fail(canceled());
    }
    if (limited->Done()) {
      release();
      return Fail(netError(fmt::format("Operation timed out after {} milliseconds", limit.count())));
    }
    if (!certError.empty()) {
      release();
      return Fail(netError(certError));
    }
    if (done == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
      release();
      return Fail(netError(describe(error, secure)));
    }
    return done;
  }

  // Sends one request of the exchange and waits for its header block.
  Result<> send(const Url& u, const std::string& verb, const HttpRequest& req, const std::optional<std::string>& body,
                bool sameHost) {
    release();
    const HttpClient::Shared& s = *owner;
    std::string host = u.host;
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    connect = WinHttpConnect(s.session, Wide(host).c_str(), static_cast<INTERNET_PORT>(u.EffectivePort()), 0);
    if (!connect) return Fail(lastError("connect"));
    // The target goes as it is: it was parsed and encoded already.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (u.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    HINTERNET request = WinHttpOpenRequest(connect, Wide(verb).c_str(), Wide(u.Target()).c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request) return Fail(lastError("open request"));
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    pending->host = u.host;
    if (u.scheme == "https") pending->trust = s.trust;
    attach(std::move(pending));
    auto* holder = new std::shared_ptr<Pending>(p);
    DWORD_PTR value = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) {
      auto err = lastError("request context");
      delete holder;
      release();
      return Fail(err);
    }
    // From here on the handle's closing frees the holder.
    DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    // A connection let through for a trust file is never reused: Wine
    // pools connections across sessions, and would hand it to a client
    // that trusts only the system's authorities.
    if (p->trust) off |= WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);  // where WinHTTP can
    if (p->trust) {
      // The file's authorities are checked by hand before anything is
      // sent (onStatus); WinHTTP lets an authority it does not know pass
      // for this request only. The name is checked there too: WinHTTP's
      // own check misses addresses among the certificate's names on Wine.
      DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore)) {
        return Fail(lastError("trust file"));
      }
    }

    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : req.headers.All()) {
      // A redirect to another host takes no credentials along.
      if (!sameHost && (EqualFold(name, "Authorization") || EqualFold(name, "Cookie"))) continue;
      if (!body && EqualFold(name, "Content-Type") && verb == "GET" && req.body) continue;
      fields.emplace_back(name, value);
    }
    if (s.jar) {
      if (auto cookies = s.jar->Header(u, Time::Now()); !cookies.empty()) fields.emplace_back("Cookie", cookies);
    }
    std::vector<std::string> named;
    for (const auto& [name, value] : fields) {
      // The first value of a name replaces what WinHTTP would send (its
      // User-Agent); the others add to it.
      bool first = std::none_of(named.begin(), named.end(), [&](const std::string& n) { return EqualFold(n, name); });
      named.push_back(name);
      std::wstring line = Wide(name + ": " + value);
      DWORD mode = WINHTTP_ADDREQ_FLAG_ADD | (first ? WINHTTP_ADDREQ_FLAG_REPLACE : 0);
      if (!WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1L), mode) && !value.empty()) {
        return Fail(lastError(fmt::format("header \"{}\"", name)));
      }
    }

    p->body = body.value_or("");
    const DWORD bodySize = static_cast<DWORD>(p->body.size());
    void* data = bodySize ? p->body.data() : WINHTTP_NO_REQUEST_DATA;  // Pending keeps it
    auto sent = run([data, bodySize, value](HINTERNET h) {
      return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, bodySize, bodySize, value);
    });
    if (!sent) return Fail(sent.error());
    if (p->trust) {
      bool checked;
      {
        std::lock_guard lock(p->mu);
        checked = p->certChecked;
      }
      // Where no SENDING_REQUEST notification came, the check runs now,
      // still before the answer is read.
      if (!checked) p->checkServer(p->request.load());
      std::string problem;
      {
        std::lock_guard lock(p->mu);
        problem = p->certError;
      }
      if (!problem.empty()) {
        auto err = netError(problem);
        release();
        return Fail(err);
      }
    }
    auto received = run([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); });
    if (!received) return Fail(received.error());

    HINTERNET h = p->request.load();
    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Fail(lastError("status"));
    }
    status = static_cast<int>(code);
    size = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Fail(lastError("headers"));
    }
    raw.resize(size / sizeof(wchar_t));
    headers = HttpHeaders();
    std::string block = Narrow(raw);
    std::string_view rest = block;
    bool statusLine = true;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (std::exchange(statusLine, false)) continue;
      detail::AddHeaderLine(headers, line);
    }
    if (s.jar) s.jar->Store(u, headers.Values("Set-Cookie"), Time::Now());
    return {};
  }

  Result<> read(const BodySink& sink) {
    std::string_view failure = "reading response body: ";
    for (;;) {
      if (ctx->Done()) {
        release();
        return Fail(canceled());
      }
      auto avail = run([](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); });
      if (!avail) return Fail(avail.error());
      DWORD n;
      {
        std::lock_guard lock(p->mu);
        n = p->size;
      }
      if (n == 0) break;
      n = std::min(n, kReadBuffer);
      p->buffer.resize(n);
      auto got = run([data = p->buffer.data(), n](HINTERNET h) { return WinHttpReadData(h, data, n, nullptr); });
      if (!got) return Fail(got.error());
      {
        std::lock_guard lock(p->mu);
        n = p->size;
      }
      if (n == 0) break;
      bool more = false;
      try {
        more = sink(std::string_view(p->buffer.data(), n));
      } catch (const std::exception& e) {
        release();
        return Fail(std::string(failure) + e.what());
      } catch (...) {
        release();
        return Fail(std::string(failure) + "unknown failure");
      }
      if (!more) {
        release();  // the rest is dropped with the connection
        return {};
      }
    }
    release();
    return {};
  }
};

// ---- response ----

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

void HttpResponse::Close() { t_.reset(); }

Result<> HttpResponse::Read(const BodySink& sink) {
  if (!t_) return Fail("response body already read or closed");
  std::unique_ptr<Transfer> t = std::move(t_);
  return t->read(sink);
}

// ---- client ----

HttpClient::HttpClient(Options options) : shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.opts = std::move(options);
  std::wstring agent = Wide(s.opts.userAgent);
  const wchar_t* name = agent.empty() ? nullptr : agent.c_str();
  // The system's proxy: WinHTTP's automatic one (Windows 8.1 on), else the
  // one set with netsh.
  s.session = WinHttpOpen(name, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                          WINHTTP_FLAG_ASYNC);
  if (!s.session) {
    s.session = WinHttpOpen(name, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                            WINHTTP_FLAG_ASYNC);
  }
  if (!s.session) {
    s.sessionError = GetLastError();
  } else {
    // The exchange's own limit governs, not WinHTTP's per-step ones.
    WinHttpSetTimeouts(s.session, 0, 0, 0, 0);
    if (WinHttpSetStatusCallback(s.session, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      s.sessionError = GetLastError();
    }
  }
  if (s.opts.cookies) s.jar = std::make_unique<CookieJar>();
  if (!s.opts.trustFile.empty()) {
    auto anchors = TrustAnchors::Load(s.opts.trustFile);
    if (anchors) {
      s.trust = *anchors;
    } else {
      s.trustError = anchors.error();
    }
  }
}

HttpClient::~HttpClient() = default;

const HttpClient::Options& HttpClient::options() const { return shared_->opts; }

Result<HttpResponse> HttpClient::Open(const Ctx& ctxIn, const HttpRequest& req) const {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->owner = shared_;
  t->ctx = ctxIn ? ctxIn : Context::Background();
  t->method = req.method.empty() ? "GET" : req.method;
  t->url = req.url;
  if (auto ok = detail::CheckRequest(t->method, req); !ok) return Fail(ok.error());
  auto u = ParseUrl(req.url, {.encode = true});
  if (!u) return Fail(t->netError(u.error().message()));
  if (t->ctx->Done()) return Fail(t->canceled());
  const Shared& s = *shared_;
  if (!s.session) return Fail(t->netError("WinHTTP: " + systemMessage(s.sessionError)));
  if (s.trustError && u->scheme == "https") return Fail(t->netError(s.trustError->message()));

  t->limit = req.timeout.count() > 0 ? req.timeout : s.opts.timeout;
  t->limited = t->limit.count() > 0 ? Context::WithTimeout(t->ctx, t->limit) : t->ctx;
  t->onDoneID = t->limited->OnDone([w = t->waker] { w->wake(); });
  if (t->ctx->Done()) return Fail(t->canceled());

  std::string verb = t->method;
  std::optional<std::string> body = req.body;
  const std::string firstHost = u->HostPort();
  for (int hops = 0;; ++hops) {
    if (auto sent = t->send(*u, verb, req, body, u->HostPort() == firstHost); !sent) return Fail(sent.error());
    std::string location = t->headers.Get("Location");
    if (s.opts.maxRedirects <= 0 || !isRedirect(t->status) || location.empty()) break;
    if (hops >= s.opts.maxRedirects) {
      t->release();
      return Fail(t->netError(fmt::format("Maximum ({}) redirects followed", s.opts.maxRedirects)));
    }
    auto next = ResolveUrl(*u, location, {.allowSpace = true, .encode = true});
    if (!next) {
      t->release();
      return Fail(t->netError(fmt::format("bad redirect to \"{}\": {}", location, next.error().message())));
    }
    // As browsers and libcurl do: a 303 turns into a GET, and so do a 301
    // and a 302 answering a POST.
    if ((t->status == 303 && verb != "HEAD") || ((t->status == 301 || t->status == 302) && verb == "POST")) {
      verb = "GET";
      body.reset();
    }
    *u = std::move(*next);
  }

  HttpResponse resp(nullptr);
  resp.status_ = t->status;
  resp.headers_ = t->headers;
  resp.url_ = u->String();
  resp.t_ = std::move(t);
  return resp;
}

Result<std::string> HttpClient::ExportCookies() const {
  if (!shared_->jar) return Fail("cookie store not enabled");
  return shared_->jar->Export(Time::Now());
}

Result<> HttpClient::ImportCookies(std::string_view text) const {
  if (!shared_->jar) return Fail("cookie store not enabled");
  return shared_->jar->Import(text, Time::Now());
}

Result<> HttpClient::ClearCookies() const {
  if (!shared_->jar) return Fail("cookie store not enabled");
  shared_->jar->Clear();
  return {};
}

}  // namespace base
