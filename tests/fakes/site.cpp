/*
 * Runs an HTTP or HTTPS server that serves a generated catalogue of plays with its pictures and
 * firmware, and misbehaves on request. Each request outside the control paths is matched against
 * the rules, then routed to the catalogue, product, account or file code, logged, and delivered,
 * possibly slowed or cut short. Tests steer it through direct calls or the control paths, which
 * end in the same state. One mutex guards catalogue, knobs and log, a second guards the firmware
 * cache and a third the stop flag. Expensive records and images are built from snapshots after the
 * catalogue lock is released. The server must be bound before the account side is created, since
 * that needs the final origin.
 */
#include "fakes/site.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

#include "fakes/site_account.h"
#include "fakes/site_catalog.h"
#include "fakes/site_files.h"
#include "fakes/site_product.h"
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include "fakes/site_tls.h"
#endif

namespace fakes {

namespace {

using base::Json;
using catalog::FirmwareKind;

constexpr int kMaxPlays = 100000;
// Both the default page size and the largest one a client can get.
constexpr int kPageLimit = 50;
// Once the log is this long new requests are no longer recorded, though their per-path counts
// still rise.
constexpr size_t kLogCap = 200000;
constexpr size_t kCacheBytes = 64 * 1024 * 1024;  // firmware bytes kept; the rest is rebuilt on demand
// Upper bound on one write to a client, whatever the rate.
constexpr size_t kChunk = 64 * 1024;

// A generated play with its current revision. The revision is part of the firmware key, so raising
// it yields a new image and leaves the older ones reachable.
struct Entry {
  catalog::Play play;
  int64_t revision = 1;
};

// What one page or record build needs, copied out so that firmware images
// are generated without holding the site's lock.
struct Snapshot {
  uint64_t seed = 0;
  int64_t firmwareSize = 0;
  Knobs knobs;
  std::vector<Entry> entries;
};

using FirmwareKey = std::tuple<uint64_t, int64_t, int64_t, int64_t>;  // seed, id, revision, size

// A response before it is handed to the HTTP library. The body is shared, so a cached firmware
// image can be sent without a copy and outlives its eviction from the cache; a null body is sent
// as an empty one.
struct Answer {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::shared_ptr<const std::string> body;
  std::string retryAfter;
  std::vector<std::string> setCookies;
};

Answer jsonAnswer(int status, const Json& j) {
  Answer a;
  a.status = status;
  a.body = std::make_shared<const std::string>(j.dump());
  return a;
}

std::string reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
  }
  return fmt::format("HTTP {}", status);
}

// Without a detail the status's reason phrase is used: failure(404) carries "Not Found", and an
// unlisted status such as 418 gives "HTTP 418".
Answer failure(int status, std::string_view detail = {}) {
  std::string text = detail.empty() ? reason(status) : std::string(detail);
  return jsonAnswer(status, Json{{"ok", false}, {"detail", text}});
}

// Turns "%41" into "A". A cut-off "%4" at the end or a "%zz" is copied through unchanged, and "+"
// is not treated as a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && end == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12" parses, while "", "12x", " 12" and a value too large
  // for T give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Writes the form that parseSelection reads, so a selection taken from the state can be posted
// back. An empty list comes out as false.
Json selectionJSON(const Selection& s) {
  if (s.all) return true;
  if (s.ids.empty()) return false;
  return Json(std::vector<int64_t>(s.ids.begin(), s.ids.end()));
}

// An empty array means the same as false. A wrong type throws, here or from get(), and controlSite
// turns that into an error result.
Selection parseSelection(const Json& j) {
  if (j.is_boolean()) return j.get<bool>() ? Selection::All() : Selection{};
  if (!j.is_array()) throw std::invalid_argument("a selection is true, false or a list of play ids");
  Selection s;
  for (const auto& id : j) s.ids.insert(id.get<int64_t>());
  return s;
}

// A missing body is written as null, which keeps it apart from a body that is the empty string.
Json ruleJSON(const Rule& r) {
  return Json{{"path", r.path},
              {"status", r.status},
              {"retryAfter", r.retryAfter},
              {"times", r.times},
              {"bytesPerSecond", r.bytesPerSecond},
              {"truncateAfter", r.truncateAfter},
              {"body", r.body ? Json(*r.body) : Json(nullptr)}};
}

// Keys that are absent keep the defaults of Rule. An unknown key throws instead of being skipped,
// so a misspelt rule cannot silently do nothing.
Rule parseRule(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("a rule is an object");
  Rule r;
  for (const auto& [key, v] : j.items()) {
    if (key == "path") {
      r.path = v.get<std::string>();
    } else if (key == "status") {
      r.status = v.get<int>();
      // Zero is allowed because it means the normal answer is kept and the rule shapes only its
      // delivery.
      if (r.status != 0 && (r.status < 100 || r.status > 599)) throw std::invalid_argument("bad rule status");
    } else if (key == "retryAfter") {
      // Takes 5 as well as "5", since the value ends up as header text; a string also leaves room
      // for the date form of Retry-After.
      r.retryAfter = v.is_number() ? std::to_string(v.get<int64_t>()) : v.get<std::string>();
    } else if (key == "times") {
      r.times = v.get<int>();
    } else if (key == "bytesPerSecond") {
      r.bytesPerSecond = v.get<int64_t>();
    } else if (key == "truncateAfter") {
      r.truncateAfter = v.get<int64_t>();
    } else if (key == "body") {
      if (!v.is_null()) r.body = v.get<std::string>();
    } else {
      throw std::invalid_argument("unknown rule key \"" + key + "\"");
    }
  }
  return r;
}

// Changes just the first digit, "0ab" to "1ab" and "fab" to "0ab". The result has the right length
// and is still hex, so a client must compare it to notice. An empty digest stays empty.
std::string wrongDigest(std::string digest) {
  if (!digest.empty()) digest[0] = digest[0] == '0' ? '1' : '0';
  return digest;
}

}  // namespace

// "*" stands for any run of characters, including none and including "/". For "a*b" against "acbb"
// the star first takes nothing, then "c"; the "b" after it matches too early with text left over,
// so the star grows to "cb" and the last "b" completes the match.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last "*".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Try the star as an empty run first, and remember where to come back to if the rest does
      // not fit.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      // Lengthen the last star's run by one character and retry. Earlier stars need no second try:
      // they took the shortest run that worked, which left the later parts the most text to match.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so only a fully used pattern is a match.
  return p == pattern.size();
}

// The server's whole state. mu_ must not be held when calling into the account side: that side
// calls back into playFacts, which takes mu_ itself, and the mutex is not recursive. start_ is not
// changed after construction, because a reset returns to it.
class Site::Impl {
 public:
  explicit Impl(SiteOptions options) : start_(std::move(options)) {
    // No lock is taken, since no other thread can know this object yet. The number of plays was
    // checked in Site::Start.
    rebuild(start_.plays, start_.seed);
    firmwareSize_ = files::FirmwareSizeFor(start_.firmwareSize);
  }

  // The server thread uses this object, so it has to be joined before any member goes away. This
  // also covers a Listen that failed halfway, when there may be no server or thread.
  ~Impl() { Stop(); }

  // Parses the address, builds the server, registers the handlers, binds, creates the account side
  // and only then starts serving. The order matters because a request may arrive as soon as the
  // thread runs and uses everything set up before it.
  base::Result<> Listen() {
    auto colon = start_.listen.rfind(':');
    if (colon == std::string::npos) return base::Fail("listen address must be HOST:PORT");
    host_ = start_.listen.substr(0, colon);
    auto port = parseNumber<int>(std::string_view(start_.listen).substr(colon + 1));
    if (host_.empty() || !port || *port < 0 || *port > 65535) {
      return base::Fail("bad listen address \"" + start_.listen + "\"");
    }
    if (start_.tls) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
      return base::Fail("this build of the fake site has no TLS (it needs OpenSSL)");
#else
      auto identity = MakeTlsIdentity();
      if (!identity) return base::Fail(identity.error());
      // The server takes its own references to the key and certificate.
      http_ = std::make_unique<httplib::SSLServer>(identity->cert.get(), identity->key.get());
      if (!http_->is_valid()) return base::Fail("cannot set up TLS for the site");
      certPEM_ = identity->certPEM;
#endif
    } else {
      http_ = std::make_unique<httplib::Server>();
    }
    // A connection keeps its worker while it is served, throttled downloads included, so the pool
    // is large enough for many slow transfers beside ordinary requests.
    http_->new_task_queue = [] { return new httplib::ThreadPool(48); };
    // Headers and body go out in separate writes; without this, delayed ACKs add 40 ms to each answer.
    http_->set_tcp_nodelay(true);
    // One handler takes every path for these five methods; telling paths and methods apart is left
    // to route() and control().
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    http_->Get(".*", handler);
    http_->Post(".*", handler);
    http_->Put(".*", handler);
    http_->Patch(".*", handler);
    http_->Delete(".*", handler);
    if (*port == 0) {
      // The port the system picked is stored, because Origin() and the links in records are built
      // from it.
      port_ = http_->bind_to_any_port(host_);
      if (port_ < 0) return base::Fail("cannot listen on " + start_.listen);
    } else {
      if (!http_->bind_to_port(host_, *port)) return base::Fail("cannot listen on " + start_.listen);
      port_ = *port;
    }
    // Created after the bind, as Origin() is not right until port_ is known, and before the thread
    // starts, as route() uses account_ without checking it.
    account_ = std::make_unique<AccountSide>(
        Origin(), [this](std::optional<int64_t> id, std::string_view slug) { return playFacts(id, slug); },
        start_.seed);
    // listen_after_bind blocks for as long as the server runs. The flag tells the wait below that
    // it has returned, so a server that ends at once does not leave Listen spinning.
    thread_ = std::thread([this] {
      http_->listen_after_bind();
      listenEnded_ = true;
    });
    // stop() only reaches a server that is already running; wait for it so
    // that a Stop right after Start cannot be lost.
    while (!http_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  }

  // Sets the flag and wakes paused deliveries before stopping the server; otherwise the join could
  // sit through the pauses of throttled downloads. Repeated calls are allowed, but a second one
  // returns at once without waiting for the first to finish.
  void Stop() {
    {
      std::lock_guard lock(stopMu_);
      if (stopping_) return;
      stopping_ = true;
    }
    stopCv_.notify_all();
    if (http_) http_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Origin() const { return fmt::format("{}://{}:{}", scheme(), host_, port_); }
  const std::string& CertificatePEM() const { return certPEM_; }
  // The same server under the other loopback name. Clients that compare hosts or origins see a
  // different site, while the links still resolve to a working port.
  std::string OffsiteOrigin() const {
    return fmt::format("{}://{}:{}", scheme(), host_ == "localhost" ? "127.0.0.1" : "localhost", port_);
  }
  const char* scheme() const { return start_.tls ? "https" : "http"; }

  // ---- settings ----

  base::Result<> Control(const Json& change) {
    if (!change.is_object()) return base::Fail("control body must be a JSON object");
    // The account side has its own lock, never taken inside the site's.
    Json accountKeys = Json::object();
    for (const auto& [key, v] : change.items()) {
      if (AccountSide::IsControlKey(key)) accountKeys[key] = v;
    }
    // The type is tested here because this runs outside controlSite's try block, where get() on a
    // non-boolean would throw to the caller. Such a value passes by here and is rejected in
    // controlSite.
    if (auto it = change.find("reset"); it != change.end() && it->is_boolean() && it->get<bool>()) account_->Reset();
    // A refusal by the account side returns before any of the site's own settings are touched.
    if (auto r = account_->Control(accountKeys); !r) return r;
    return controlSite(change);
  }

  // Reads the whole request into locals first and applies it afterwards, so a bad value or unknown
  // key leaves catalogue, knobs and log as they were. mu_ is held throughout, so no request sees a
  // half-applied change.
  base::Result<> controlSite(const Json& change) {
    std::lock_guard lock(mu_);
    bool reset = false, clearLog = false;
    Knobs knobs = knobs_;
    std::optional<int> plays;
    std::optional<uint64_t> seed;
    std::optional<int64_t> firmwareSize;
    std::vector<int64_t> bump, remove;
    try {
      // Looked up ahead of the loop so that other knobs in the same request land on top of the
      // defaults wherever "reset" stands: {"okFalse": true, "reset": true} ends with okFalse set.
      if (auto it = change.find("reset"); it != change.end() && it->get<bool>()) {
        reset = true;
        knobs = Knobs{};
      }
      for (const auto& [key, v] : change.items()) {
        // Nothing to do for keys handled elsewhere, but they must be recognised here or they would
        // be refused as unknown.
        if (key == "reset" || AccountSide::IsControlKey(key)) {
        } else if (key == "plays") {
          plays = v.get<int>();
          if (*plays < 0 || *plays > kMaxPlays) return base::Fail(fmt::format("plays must be 0 to {}", kMaxPlays));
        } else if (key == "seed") {
          seed = v.get<uint64_t>();
        } else if (key == "firmwareSize") {
          firmwareSize = v.get<int64_t>();
        } else if (key == "rules") {
          // "rules" replaces the list, whereas "addRules" keeps what is there and appends.
          knobs.rules.clear();
          for (const auto& r : v) knobs.rules.push_back(parseRule(r));
        } else if (key == "addRules") {
          for (const auto& r : v) knobs.rules.push_back(parseRule(r));
        } else if (key == "okFalse") {
          knobs.okFalse = v.get<bool>();
        } else if (key == "shift") {
          knobs.shift = v.get<int>();
        } else if (key == "offsitePictures") {
          knobs.offsitePictures = parseSelection(v);
        } else if (key == "offsiteFirmware") {
          knobs.offsiteFirmware = parseSelection(v);
        } else if (key == "wrongDigest") {
          knobs.wrongDigest = parseSelection(v);
        } else if (key == "oversized") {
          knobs.oversized = parseSelection(v);
        } else if (key == "oversizeBytes") {
          knobs.oversizeBytes = v.get<int64_t>();
        } else if (key == "bump") {
          bump = v.get<std::vector<int64_t>>();
        } else if (key == "remove") {
          remove = v.get<std::vector<int64_t>>();
        } else if (key == "clearLog") {
          clearLog = v.get<bool>();
        } else {
          return base::Fail("unknown control key \"" + key + "\"");
        }
      }
    } catch (const std::exception& e) {
      return base::Fail(std::string("bad control value: ") + e.what());
    }
    // Checked before anything is applied, so one unknown id rejects the whole request.
    for (int64_t id : bump) {
      if (!entries_.contains(id)) return base::Fail(fmt::format("no play {}", id));
    }

    // Applied from broad to narrow: reset, then a new catalogue, then firmware size, then changes
    // to single plays. A rebuild placed later would wipe out the bumps and removals.
    if (reset) {
      log_.clear();
      counts_.clear();
      firmwareSize_ = files::FirmwareSizeFor(start_.firmwareSize);
      rebuild(start_.plays, start_.seed);
    }
    knobs_ = std::move(knobs);
    // Giving just one of the two keeps the current value of the other. A rebuild puts revisions
    // back to 1 and lists removed plays again.
    if (plays || seed) rebuild(plays.value_or(plays_), seed.value_or(seed_));
    if (firmwareSize) firmwareSize_ = files::FirmwareSizeFor(*firmwareSize);
    for (int64_t id : bump) {
      // Looked up again, because a reset or rebuild in this request may have replaced the entries
      // that were checked above.
      if (auto it = entries_.find(id); it != entries_.end()) ++it->second.revision;
    }
    // Takes the play off the list only; its entry stays for the files. An id that is not listed is
    // ignored.
    for (int64_t id : remove) std::erase(order_, id);
    if (clearLog) {
      log_.clear();
      counts_.clear();
    }
    return {};
  }

  Json State() const {
    // Fetched before mu_ is taken, to keep the account side's lock outside the site's.
    Json account = account_->State();
    std::lock_guard lock(mu_);
    Json rules = Json::array();
    for (const auto& r : knobs_.rules) rules.push_back(ruleJSON(r));
    return Json{{"ok", true},
                {"origin", Origin()},
                {"offsiteOrigin", OffsiteOrigin()},
                {"plays", order_.size()},
                {"seed", seed_},
                {"firmwareSize", firmwareSize_},
                {"csrfToken", account.value("csrfToken", "")},
                {"account", account},
                {"knobs",
                 {{"rules", rules},
                  {"okFalse", knobs_.okFalse},
                  {"shift", knobs_.shift},
                  {"offsitePictures", selectionJSON(knobs_.offsitePictures)},
                  {"offsiteFirmware", selectionJSON(knobs_.offsiteFirmware)},
                  {"wrongDigest", selectionJSON(knobs_.wrongDigest)},
                  {"oversized", selectionJSON(knobs_.oversized)},
                  {"oversizeBytes", knobs_.oversizeBytes}}}};
  }

  Knobs GetKnobs() const {
    std::lock_guard lock(mu_);
    return knobs_;
  }
  void SetKnobs(Knobs knobs) {
    std::lock_guard lock(mu_);
    knobs_ = std::move(knobs);
  }
  void AddRule(Rule rule) {
    std::lock_guard lock(mu_);
    knobs_.rules.push_back(std::move(rule));
  }
  // Clamps an out-of-range number of plays, where the same setting through Control is refused with
  // an error.
  void SetCatalog(int plays, uint64_t seed) {
    std::lock_guard lock(mu_);
    rebuild(std::clamp(plays, 0, kMaxPlays), seed);
  }
  void SetFirmwareSize(int64_t bytes) {
    std::lock_guard lock(mu_);
    firmwareSize_ = files::FirmwareSizeFor(bytes);
  }
  void Bump(int64_t id) {
    std::lock_guard lock(mu_);
    // An unknown id is ignored here, while the "bump" control key reports it.
    if (auto it = entries_.find(id); it != entries_.end()) ++it->second.revision;
  }
  void Remove(int64_t id) {
    std::lock_guard lock(mu_);
    std::erase(order_, id);
  }

  std::vector<Json> Records() const {
    // order_ goes by reference and is first read inside snapshot, once mu_ is held; copying it
    // here would read it without the lock.
    Snapshot snap = snapshot(order_);
    std::vector<Json> out;
    for (const auto& e : snap.entries) out.push_back(record(snap, e));
    return out;
  }

  // Also finds plays that were removed from the list, since their entries are kept. An unknown id
  // leaves the snapshot empty and gives nullopt.
  std::optional<Json> Record(int64_t id) const {
    Snapshot snap = snapshot({id});
    if (snap.entries.empty()) return std::nullopt;
    return record(snap, snap.entries.front());
  }

  std::vector<int64_t> Recommendations() const {
    std::lock_guard lock(mu_);
    return recommendations();
  }

  base::Result<std::string> File(std::string_view path) const {
    // Goes straight to the file lookup, so no rule applies, nothing is logged and no delivery
    // limit cuts the bytes. The oversized knob still takes effect, as it is part of the lookup.
    Answer a = files(std::string(path));
    if (a.status != 200) return base::Fail(fmt::format("HTTP {} for {}", a.status, path));
    return *a.body;
  }

  std::string CsrfToken() const { return account_->CsrfToken(); }
  std::string Code(const std::string& target) const { return account_->Code(target); }

  std::vector<LoggedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int64_t Count(std::string_view path) const {
    std::lock_guard lock(mu_);
    // The key is the path without its query. The map's std::less<> allows the lookup by
    // string_view without building a string.
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  int64_t CountMatching(std::string_view glob) const {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (const auto& [path, count] : counts_) {
      if (GlobMatch(glob, path)) n += count;
    }
    return n;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
    counts_.clear();
  }

 private:
  // What the account side needs of a listed play, by id or by slug.
  std::optional<PlayFacts> playFacts(std::optional<int64_t> id, std::string_view slug) const {
    std::lock_guard lock(mu_);
    // Walks the list and not entries_, so a removed play is unknown to the account side although
    // its files are still served.
    for (int64_t listed : order_) {
      const Entry& e = entries_.at(listed);
      // With an id the slug is ignored; the slug decides only when no id is given.
      if (id ? e.play.id != *id : e.play.slug != slug) continue;
      return PlayFacts{
          e.play.id,  e.play.slug,   e.play.official,  Json{{"zh", e.play.title.zh}, {"en", e.play.title.en}},
          e.revision, e.play.hearts, e.play.favorites, e.play.views};
    }
    return std::nullopt;
  }

  // ---- catalogue (callers hold mu_) ----

  void rebuild(int plays, uint64_t seed) {
    // Starts over with generations 0 to plays - 1. Setting nextGeneration_ to plays makes later
    // additions continue the sequence: after a rebuild with 20 plays, the next one added is
    // generation 20.
    plays_ = plays;
    seed_ = seed;
    entries_.clear();
    order_.clear();
    for (int g = 0; g < plays; ++g) addPlay(g);
    nextGeneration_ = plays;
  }

  int64_t addPlay(int generation) {
    catalog::Play p = catalog::Generate(seed_, generation);
    // The id is copied out first because the play is moved from on the next line.
    int64_t id = p.id;
    entries_[id] = Entry{std::move(p), 1};
    order_.push_back(id);
    return id;
  }

  // Imitates a catalogue that changes at the front between two pages. With plays A B C and a shift
  // of 2, the list becomes X Y A B C, and a client paging by offset meets plays it already has. A
  // shift of -2 leaves only C, so such a client skips plays.
  void applyShift(int shift) {
    if (shift > 0) {
      std::vector<int64_t> fresh;
      for (int k = 0; k < shift; ++k) {
        fresh.push_back(addPlay(nextGeneration_++));
        order_.pop_back();  // addPlay appended it
      }
      order_.insert(order_.begin(), fresh.begin(), fresh.end());
    } else if (shift < 0) {
      // Widened before negating, because the smallest int has no positive counterpart. The size
      // caps the result, so a large negative shift empties the list and goes no further.
      size_t n = std::min(order_.size(), static_cast<size_t>(-static_cast<int64_t>(shift)));
      order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  // Chooses by a hash of seed and id, about one play in 40 and at most eight, so the same
  // catalogue gives the same picks. If fewer than three turn up, plays from the front of the list
  // fill the gap; a catalogue of two plays returns both. Callers hold mu_.
  std::vector<int64_t> recommendations() const {
    std::vector<int64_t> out;
    for (int64_t id : order_) {
      if (files::Mix(seed_, static_cast<uint64_t>(id), 0x4EC) % 40 == 0) out.push_back(id);
      if (out.size() == 8) break;
    }
    for (size_t k = 0; out.size() < 3 && k < order_.size(); ++k) {
      if (std::find(out.begin(), out.end(), order_[k]) == out.end()) out.push_back(order_[k]);
    }
    return out;
  }

  Snapshot snapshot(const std::vector<int64_t>& ids) const {
    std::lock_guard lock(mu_);
    return snapshotLocked(ids);
  }

  // For callers that already hold mu_, which cannot be locked twice. Unknown ids are skipped, so
  // the result may have fewer entries than ids, or none.
  Snapshot snapshotLocked(const std::vector<int64_t>& ids) const {
    Snapshot s{seed_, firmwareSize_, knobs_, {}};
    for (int64_t id : ids) {
      if (auto it = entries_.find(id); it != entries_.end()) s.entries.push_back(it->second);
    }
    return s;
  }

  // ---- firmware (cache has its own lock; nothing else is held while building) ----

  files::FirmwareSpec firmwareSpec(uint64_t seed, int64_t size, const Entry& e) const {
    // Everything comes from the arguments, so an image dropped from the cache can be rebuilt from
    // the same inputs. Revision 1 is named version "1.0.0" and revision 3 "1.2.0".
    files::FirmwareSpec spec;
    spec.seed = files::Mix(seed, static_cast<uint64_t>(e.play.id), static_cast<uint64_t>(e.revision));
    spec.size = size;
    spec.projectName = e.play.slug;
    spec.version = fmt::format("1.{}.0", e.revision - 1);
    spec.applicationOnly = e.play.firmware == FirmwareKind::ApplicationOnly;
    return spec;
  }

  // Returns the image from the cache or builds it, recording its size and digest on the way. The
  // key holds every input that can change, so new seeds, sizes or revisions need no cache flush.
  std::shared_ptr<const std::string> firmwareBytes(uint64_t seed, int64_t size, const Entry& e) const {
    FirmwareKey key{seed, e.play.id, e.revision, size};
    {
      std::lock_guard lock(cacheMu_);
      for (auto it = lru_.begin(); it != lru_.end(); ++it) {
        if (it->first == key) {
          // Moves the node to the front as the most recently used. Splicing keeps the iterator
          // valid, so it can still be read afterwards.
          lru_.splice(lru_.begin(), lru_, it);
          return it->second;
        }
      }
    }
    auto bytes = std::make_shared<const std::string>(files::MakeFirmware(firmwareSpec(seed, size, e)));
    std::lock_guard lock(cacheMu_);
    facts_[key] = {static_cast<int64_t>(bytes->size()), files::SHA256Hex(*bytes)};
    lru_.emplace_front(key, bytes);
    lruBytes_ += bytes->size();
    // Drops the least recently used images. At least one is kept, so an image larger than the
    // whole budget still stays until the next arrives. A download in progress holds its own
    // reference and is not disturbed.
    while (lruBytes_ > kCacheBytes && lru_.size() > 1) {
      lruBytes_ -= lru_.back().second->size();
      lru_.pop_back();
    }
    return bytes;
  }

  catalog::FirmwareFacts firmwareFacts(uint64_t seed, int64_t size, const Entry& e) const {
    FirmwareKey key{seed, e.play.id, e.revision, size};
    {
      std::lock_guard lock(cacheMu_);
      if (auto it = facts_.find(key); it != facts_.end()) return it->second;
    }
    // Called for its side effect of filling facts_. Entries there are not evicted with the bytes,
    // so the lookup below finds this key, and later records need no rebuild.
    firmwareBytes(seed, size, e);
    std::lock_guard lock(cacheMu_);
    return facts_[key];
  }

  // Works from a snapshot and must be called without mu_, since the first record of a revision may
  // have to generate its whole image. Plays without obtainable firmware keep empty facts.
  Json record(const Snapshot& s, const Entry& e) const {
    const int64_t id = e.play.id;
    catalog::FirmwareFacts facts;
    bool offered = e.play.firmware != FirmwareKind::None && e.play.firmware != FirmwareKind::Unavailable;
    if (offered) {
      facts = firmwareFacts(s.seed, s.firmwareSize, e);
      // Only the published digest is altered; the firmware that is served stays correct, so a
      // client's comparison has to fail.
      if (s.knobs.wrongDigest.Has(id)) facts.sha256 = wrongDigest(facts.sha256);
    }
    catalog::RecordURLs urls{Origin(), OffsiteOrigin(), s.knobs.offsitePictures.Has(id),
                             s.knobs.offsiteFirmware.Has(id)};
    return catalog::Record(e.play, e.revision, facts, urls);
  }

  // ---- request handling ----

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Control requests bypass rules and log. A test can therefore still change the settings while
    // a "*" rule fails everything else, and its own calls do not show in the counts.
    if (req.path == "/_control" || req.path.starts_with("/_control/")) {
      control(req, res);
      return;
    }
    std::optional<Rule> rule;
    {
      std::lock_guard lock(mu_);
      for (auto& r : knobs_.rules) {
        // The first rule that matches and has uses left wins. A rule with times 2 goes to 1, then
        // 0, and is passed over from then on, which lets a later rule take its turn; a negative
        // number never runs out.
        if (r.times == 0 || !GlobMatch(r.path, req.path)) continue;
        if (r.times > 0) --r.times;
        // Copied, because the list may change as soon as mu_ is released.
        rule = r;
        break;
      }
    }
    Answer a;
    // The request is not routed at all in this case, so a failed call has no effect on accounts
    // and does not trigger a pending shift.
    if (rule && rule->status != 0) {
      a = failure(rule->status);
      if (rule->body) {
        // A body given by the rule goes out as HTML, so a client that expects JSON meets something
        // it cannot parse.
        a.contentType = "text/html; charset=utf-8";
        a.body = std::make_shared<const std::string>(*rule->body);
      }
      a.retryAfter = rule->retryAfter;
    } else {
      a = route(req);
    }
    // Logged before delivery, so a client that has its answer already finds the request counted,
    // and one whose download is cut off is counted too.
    logRequest(req, a.status);
    deliver(res, a, rule && rule->status == 0 ? &*rule : nullptr);
  }

  // Handlers are asked in turn, and the first to claim the path answers. Those for products and
  // accounts return nothing for paths that are not theirs, which lets the search go on to files
  // and finally to 404.
  Answer route(const httplib::Request& req) {
    bool get = req.method == "GET";
    if (req.path == "/api/plays") return get ? plays(req) : failure(405);
    if (auto p = product::Handle(req.method, req.path)) return jsonAnswer(p->status, p->body);
    AccountCall call{req.method,
                     req.path,
                     req.body,
                     {},
                     req.get_header_value("Cookie"),
                     req.get_header_value("X-CSRF-Token"),
                     req.get_header_value("Origin")};
    for (const auto& [k, v] : req.params) call.query.emplace(k, v);
    if (auto a = account_->Handle(call)) {
      Answer out = jsonAnswer(a->status, a->body);
      out.setCookies = std::move(a->setCookies);
      return out;
    }
    if (req.path.starts_with("/files/")) return get ? files(req.path) : failure(405);
    return failure(404);
  }

  Answer plays(const httplib::Request& req) {
    int64_t limit = kPageLimit, offset = 0;
    if (req.has_param("limit")) {
      auto v = parseNumber<int64_t>(req.get_param_value("limit"));
      if (!v) return failure(400, "bad limit");
      // Numbers out of range are pulled in, 0 to 1 and 500 to 50; only text that is not a number
      // is an error.
      limit = std::clamp<int64_t>(*v, 1, kPageLimit);
    }
    if (req.has_param("offset")) {
      auto v = parseNumber<int64_t>(req.get_param_value("offset"));
      if (!v || *v < 0) return failure(400, "bad offset");
      offset = *v;
    }
    std::string tag = req.get_param_value("tag");
    bool bootstrap = req.get_param_value("bootstrap") == "true";

    // Filled under the lock and used after it. Building up to 50 records may generate as many
    // firmware images, which would otherwise block every other request.
    Snapshot snap;
    int64_t total = 0;
    Json categoryCounts = Json::object();
    std::vector<int64_t> recommended;
    {
      std::lock_guard lock(mu_);
      // Sent with status 200, so a client that looks only at the HTTP status takes it for success.
      if (knobs_.okFalse) return jsonAnswer(200, Json{{"ok", false}, {"error", "catalogue unavailable"}});
      std::vector<int64_t> matching;
      for (int64_t id : order_) {
        const auto& p = entries_.at(id).play;
        if (tag.empty() || catalog::MatchesTag(p, tag)) matching.push_back(id);
      }
      // Known categories start at 0 so that empty ones still appear. The counts cover the whole
      // list, whatever tag was asked for.
      for (auto key : catalog::kCategoryKeys) categoryCounts[std::string(key)] = 0;
      for (int64_t id : order_) {
        std::string key = catalog::CategoryOf(entries_.at(id).play);
        categoryCounts[key] = categoryCounts.value(key, 0) + 1;
      }
      total = static_cast<int64_t>(matching.size());
      std::vector<int64_t> page;
      // With 120 matches, offset 100 and limit 50 this takes indexes 100 to 119. An offset at or
      // past the end gives an empty page, not an error.
      for (int64_t i = offset; i < std::min(total, offset + limit); ++i) page.push_back(matching[i]);
      snap = snapshotLocked(page);
      if (bootstrap) recommended = recommendations();
      // The shift lands after this page went out, as if the catalogue
      // changed while the client was paging.
      if (offset == 0 && tag.empty() && !bootstrap && knobs_.shift != 0) {
        applyShift(knobs_.shift);
        // One use only; left set, it would shift the list again at every new first page.
        knobs_.shift = 0;
      }
    }
    Json records = Json::array();
    for (const auto& e : snap.entries) records.push_back(record(snap, e));
    // Used for hasMore: of 120 plays, offset 50 with 50 returned gives 100 < 120 and so true,
    // while offset 100 with 20 returned gives false.
    int64_t returned = static_cast<int64_t>(records.size());
    Json bootstrapJSON = nullptr;
    if (bootstrap) {
      Json recs = Json::array();
      for (int64_t id : recommended) recs.push_back(Json{{"id", id}, {"reason", "editor"}});
      bootstrapJSON = Json{{"recommendations", recs}, {"featuredTopic", "must-play"}};
    }
    return jsonAnswer(
        200, Json{{"ok", true},
                  {"plays", records},
                  {"pagination",
                   {{"total", total}, {"limit", limit}, {"offset", offset}, {"hasMore", offset + returned < total}}},
                  {"categoryCounts", categoryCounts},
                  {"discoveryTags", catalog::DiscoveryTags()},
                  {"discoveryTabs", catalog::DiscoveryTabs()},
                  {"taxonomyVersion", catalog::kTaxonomyVersion},
                  {"bootstrap", bootstrapJSON}});
  }

  Answer files(const std::string& path) const {
    // Built once for all calls. The limits on digits keep the numbers within what stoll can hold,
    // so it cannot throw on an oversized id.
    static const std::regex playFile(R"(/files/plays/(\d{1,12})/([^/]+))");
    static const std::regex avatarFile(R"(/files/avatars/([^/]+))");
    static const std::regex firmwareFile(R"(/files/firmware/(\d{1,12})/r(\d{1,9})/(firmware|app)\.bin)");
    std::smatch m;
    uint64_t seed;
    {
      std::lock_guard lock(mu_);
      seed = seed_;
    }
    if (std::regex_match(path, m, playFile)) {
      int64_t id = std::stoll(m[1]);
      std::string name = m[2];
      Entry e;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return failure(404);
        e = it->second;
      }
      // A picture can be made for any path, so the path must equal one that belongs to this play:
      // its thumbnail, a gallery picture, or a cover of the current or an earlier revision. Links
      // from before a bump thus keep working.
      bool known = path == catalog::ThumbPath(e.play);
      for (size_t k = 0; k < e.play.galleryExts.size(); ++k) known = known || path == catalog::GalleryPath(e.play, k);
      for (int64_t r = 1; r <= e.revision; ++r) known = known || path == catalog::CoverPath(e.play, r);
      if (!known) return failure(404);
      return picture(path, seed);
    }
    if (std::regex_match(path, m, avatarFile)) {
      for (const auto& a : catalog::Authors()) {
        // The author's path is stored percent-encoded, while the request path arrives decoded, so
        // it is decoded before comparing.
        if (!a.avatarPath.empty() && percentDecode(a.avatarPath) == path) return picture(path, seed);
      }
      return failure(404);
    }
    if (std::regex_match(path, m, firmwareFile)) {
      int64_t id = std::stoll(m[1]), revision = std::stoll(m[2]);
      Snapshot snap = snapshot({id});
      if (snap.entries.empty()) return failure(404);
      Entry e = snap.entries.front();
      if (revision < 1 || revision > e.revision) return failure(404);
      // The snapshot carries the current revision; setting the requested one makes the older image
      // come out, such as r1 of a play now at revision 3.
      e.revision = revision;
      // Comparing with the play's own path also refuses the wrong file name, "app" where the play
      // has "firmware" or the reverse.
      if (e.play.firmware == FirmwareKind::None || e.play.firmware == FirmwareKind::Unavailable ||
          path != catalog::FirmwarePath(e.play, revision)) {
        return failure(404);
      }
      Answer a;
      a.contentType = "application/octet-stream";
      a.body = firmwareBytes(snap.seed, snap.firmwareSize, e);
      if (snap.knobs.oversized.Has(id) && snap.knobs.oversizeBytes > static_cast<int64_t>(a.body->size())) {
        // Padded in a copy, because the cached image is shared with other answers. The facts in
        // the play's record still describe the image without padding.
        auto big = std::make_shared<std::string>(*a.body);
        big->resize(static_cast<size_t>(snap.knobs.oversizeBytes), '\xFF');
        a.body = std::move(big);
      }
      return a;
    }
    return failure(404);
  }

  static Answer picture(const std::string& path, uint64_t seed) {
    Answer a;
    a.contentType = files::ContentType(files::PictureFor(path));
    a.body = std::make_shared<const std::string>(files::PictureBytes(path, seed));
    return a;
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    if (req.path == "/_control" && req.method == "GET") {
      a = jsonAnswer(200, State());
    } else if (req.path == "/_control" && req.method == "POST") {
      // An empty body counts as an empty object, so such a POST changes nothing and returns the
      // state.
      auto body = base::ParseJSON(req.body.empty() ? "{}" : req.body);
      base::Result<> done = body ? Control(*body) : base::Result<>(std::unexpected(body.error()));
      a = done ? jsonAnswer(200, State()) : jsonAnswer(400, Json{{"ok", false}, {"error", done.error().message()}});
    } else if (req.path == "/_control/account" && req.method == "GET") {
      a = jsonAnswer(200, account_->State());
    } else if (req.path == "/_control/log" && req.method == "GET") {
      // One lock covers log and counts, so both describe the same moment. It is released at the
      // end of this branch, before delivery.
      std::lock_guard lock(mu_);
      Json requests = Json::array();
      for (const auto& r : log_) {
        requests.push_back(Json{{"method", r.method},
                                {"host", r.host},
                                {"path", r.path},
                                {"query", r.query},
                                {"userAgent", r.userAgent},
                                {"status", r.status}});
      }
      Json counts = Json::object();
      for (const auto& [path, n] : counts_) counts[path] = n;
      a = jsonAnswer(200, Json{{"ok", true}, {"requests", requests}, {"counts", counts}});
    } else {
      a = failure(404);
    }
    deliver(res, a, nullptr);
  }

  void logRequest(const httplib::Request& req, int status) {
    LoggedRequest r{req.method, req.get_header_value("Host"), req.path, "", req.get_header_value("User-Agent"), status};
    // Taken from the raw target, so the query is logged as it was sent, still encoded.
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    std::lock_guard lock(mu_);
    // Counted before the record is moved into the log, and also when the log is full.
    ++counts_[r.path];
    if (log_.size() < kLogCap) log_.push_back(std::move(r));
  }

  // Waits `d` unless the site stops first; true when the full time passed.
  bool pause(std::chrono::microseconds d) {
    std::unique_lock lock(stopMu_);
    return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
  }

  // Hands the answer to the HTTP library, which pulls the body piece by piece after this returns.
  // A rule passed as `delivery` may slow it or cut it short; null sends it whole at full speed.
  void deliver(httplib::Response& res, const Answer& a, const Rule* delivery) {
    res.status = a.status;
    if (!a.retryAfter.empty()) res.set_header("Retry-After", a.retryAfter);
    for (const auto& c : a.setCookies) res.set_header("Set-Cookie", c);
    auto body = a.body ? a.body : std::make_shared<const std::string>();
    if (body->empty()) return;
    size_t limit = body->size();
    int64_t rate = 0;
    if (delivery) {
      // A negative value means no cut, and 0 drops the connection before the first byte of the
      // body.
      if (delivery->truncateAfter >= 0) limit = std::min(limit, static_cast<size_t>(delivery->truncateAfter));
      rate = delivery->bytesPerSecond;
    }
    // The full size is announced even when the body will be cut, so the client can tell that bytes
    // are missing. The lambda holds the body by shared_ptr, which keeps it alive until the last
    // piece is sent.
    res.set_content_provider(body->size(), a.contentType,
                             [this, body, limit, rate](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Returning false drops the connection: that is the truncation.
                               if (offset >= limit) return false;
                               size_t n = std::min({length, limit - offset, kChunk});
                               // Sends about a twentieth of a second's worth at a time, so the
                               // flow is even: at 100000 bytes per second, 5000 bytes and then a
                               // 50 ms pause. Below 20 per second the division gives 0, so one
                               // byte is the minimum.
                               if (rate > 0) n = std::min(n, static_cast<size_t>(std::max<int64_t>(1, rate / 20)));
                               if (!sink.write(body->data() + offset, n)) return false;
                               if (rate > 0) {
                                 auto d = std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / rate);
                                 // A stopping site ends the transfer here, which frees the worker
                                 // thread for the shutdown.
                                 if (!pause(d)) return false;
                               }
                               return true;
                             });
  }

  SiteOptions start_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> http_;
  std::string certPEM_;
  // Atomic because the server thread sets it while Listen polls it.
  std::atomic<bool> listenEnded_{false};
  std::thread thread_;

  // Separate from mu_, so a delivery that waits between pieces does not touch the lock that
  // requests need.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;

  // Catalogue, knobs and log.
  mutable std::mutex mu_;
  int plays_ = 0;
  uint64_t seed_ = 0;
  int64_t firmwareSize_ = 0;
  std::map<int64_t, Entry> entries_;  // every play generated; files stay served after removal
  std::vector<int64_t> order_;        // listed plays in catalogue order
  int nextGeneration_ = 0;
  Knobs knobs_;
  std::unique_ptr<AccountSide> account_;
  std::vector<LoggedRequest> log_;
  std::map<std::string, int64_t, std::less<>> counts_;

  // Firmware digests (all kept) and bytes (most recent kept, within kCacheBytes).
  mutable std::mutex cacheMu_;
  mutable std::map<FirmwareKey, catalog::FirmwareFacts> facts_;
  // Most recently used first; eviction takes from the back.
  mutable std::list<std::pair<FirmwareKey, std::shared_ptr<const std::string>>> lru_;
  // The sum of the image sizes in lru_, to be kept in step with each insertion and eviction.
  mutable size_t lruBytes_ = 0;
};

base::Result<std::unique_ptr<Site>> Site::Start(SiteOptions options) {
  // Checked before Impl exists, because its constructor already generates the plays.
  if (options.plays < 0 || options.plays > kMaxPlays) return base::Fail("plays out of range");
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto ok = impl->Listen(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Site>(new Site(std::move(impl)));
}

Site::Site(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
Site::~Site() = default;

std::string Site::Origin() const { return impl_->Origin(); }
const std::string& Site::CertificatePEM() const { return impl_->CertificatePEM(); }
std::string Site::OffsiteOrigin() const { return impl_->OffsiteOrigin(); }
void Site::Stop() { impl_->Stop(); }
base::Result<> Site::Control(const base::Json& change) { return impl_->Control(change); }
base::Json Site::State() const { return impl_->State(); }
Knobs Site::GetKnobs() const { return impl_->GetKnobs(); }
void Site::SetKnobs(Knobs knobs) { impl_->SetKnobs(std::move(knobs)); }
void Site::AddRule(Rule rule) { impl_->AddRule(std::move(rule)); }
// Goes through Control so that the account side is reset along with the catalogue, knobs and log.
void Site::Reset() { (void)impl_->Control(Json{{"reset", true}}); }
void Site::SetCatalog(int plays, uint64_t seed) { impl_->SetCatalog(plays, seed); }
void Site::SetFirmwareSize(int64_t bytes) { impl_->SetFirmwareSize(bytes); }
void Site::Bump(int64_t id) { impl_->Bump(id); }
void Site::Remove(int64_t id) { impl_->Remove(id); }
std::vector<base::Json> Site::Records() const { return impl_->Records(); }
std::optional<base::Json> Site::Record(int64_t id) const { return impl_->Record(id); }
std::vector<int64_t> Site::Recommendations() const { return impl_->Recommendations(); }
base::Result<std::string> Site::File(std::string_view path) const { return impl_->File(path); }
std::string Site::CsrfToken() const { return impl_->CsrfToken(); }
std::string Site::Code(const std::string& target) const { return impl_->Code(target); }
std::vector<LoggedRequest> Site::Requests() const { return impl_->Requests(); }
int64_t Site::Count(std::string_view path) const { return impl_->Count(path); }
int64_t Site::CountMatching(std::string_view glob) const { return impl_->CountMatching(glob); }
void Site::ClearLog() { impl_->ClearLog(); }

}  // namespace fakes
