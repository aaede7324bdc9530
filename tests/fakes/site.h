#pragma once

// A stand-in for the community site, served in-process on 127.0.0.1, for the
// unit tests, the browser tests and the demo.
//
// What it answers:
//   GET  /api/plays        catalogue pages ("limit" at most 50, "offset", "tag",
//                          "bootstrap=true" adds the recommendations)
//   the account side: sessions, sign-in by one-time code and the community
//                          calls (site_account.h)
//   GET  /files/...        pictures, avatars and firmware images
//   GET  /v1/toys/sn/{sn}/product  the product lookup of the demo cards (site_product.h)
//   GET  /_control         the current settings, as JSON
//   POST /_control         change settings with a JSON object (see Control)
//   GET  /_control/account the account side: token, codes sent, users
//   GET  /_control/log     the request log
// Requests to /_control are neither logged nor subject to fault rules.
//
// The catalogue is generated: the same (plays, seed, firmware size) gives the
// same records and bytes. Play ids start at 100 and follow catalogue order
// until shifts or removals change it.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace fakes {

// Which plays a knob applies to: none (the default), all, or the listed ids.
// In JSON: true, false, or a list of ids.
struct Selection {
  bool all = false;
  std::set<int64_t> ids;

  static Selection All() { return {true, {}}; }
  static Selection Of(std::initializer_list<int64_t> ids) { return {false, ids}; }
  bool Has(int64_t id) const { return all || ids.contains(id); }
  bool Empty() const { return !all && ids.empty(); }
};

// A fault injected into requests whose path matches. The first rule that
// matches and still has uses left applies; a rule with a status answers that
// status instead of the real answer, one without changes how the real body is
// delivered.
struct Rule {
  std::string path = "*";      // glob on the request path ("*" matches any run of characters)
  int status = 0;              // e.g. 429 or 503: answered with a short JSON body
  std::string retryAfter;      // "Retry-After" sent with `status`; none when empty
  int times = -1;              // matching requests the rule applies to; -1 for all
  int64_t bytesPerSecond = 0;  // deliver the real body at this rate
  int64_t truncateAfter = -1;  // send this many bytes of the real body, then drop the connection
  // With `status`: answer this text as "text/html" (a proxy's error page,
  // or nothing) instead of the short JSON body.
  std::optional<std::string> body;
};

struct Knobs {
  std::vector<Rule> rules;
  bool okFalse = false;  // catalogue pages answer "ok": false
  // Applied once, right after the next first catalogue page (offset 0, no
  // tag) has been answered: n > 0 puts n new plays at the front, n < 0 takes
  // -n plays off the front. Either way later pages shift.
  int shift = 0;
  Selection offsitePictures;  // picture and avatar URLs name another host (same server)
  Selection offsiteFirmware;  // firmware URLs name another host (same server)
  Selection wrongDigest;      // the record's "sha256" does not match the file
  Selection oversized;        // the record keeps its size, the file served is large
  int64_t oversizeBytes = 9 * 1024 * 1024;
};

struct SiteOptions {
  std::string listen = "127.0.0.1:0";  // port 0: a free port
  int plays = 1200;
  uint64_t seed = 1;
  int64_t firmwareSize = 300 * 1024;  // bytes of each merged firmware image
  // Serve HTTPS under a fresh self-signed certificate (CertificatePEM) instead
  // of plain HTTP; every URL the site hands out then starts with "https://".
  bool tls = false;
};

struct LoggedRequest {
  std::string method;
  std::string host;  // the Host header, so off-site fetches can be told apart
  std::string path;
  std::string query;
  std::string userAgent;
  int status = 0;
};

class Site {
 public:
  static base::Result<std::unique_ptr<Site>> Start(SiteOptions options = {});
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // "http://127.0.0.1:PORT" ("https://" with tls)
  std::string Origin() const;
  // With tls, the certificate a client must trust (PEM); else empty.
  const std::string& CertificatePEM() const;
  // "http://localhost:PORT": the same server under another host name, used
  // for off-site URLs so that a client that fails to refuse them is caught
  // in the request log.
  std::string OffsiteOrigin() const;
  void Stop();

  // Settings. Control takes the JSON object that POST /_control takes:
  //   "reset": true        knobs to defaults, catalogue back to the start
  //                        options, log cleared (applied before other keys)
  //   "plays", "seed", "firmwareSize"   regenerate the catalogue
  //   "rules" (replace) / "addRules" (append): lists of rule objects with the
  //       keys of Rule ("path", "status", "retryAfter", "times",
  //       "bytesPerSecond", "truncateAfter", "body")
  //   "okFalse", "shift", "offsitePictures", "offsiteFirmware",
  //   "wrongDigest", "oversized", "oversizeBytes": the knobs of Knobs
  //   "bump": [ids]        a new revision: new firmware bytes and a new cover URL
  //   "remove": [ids]      take plays out of the catalogue (their files stay)
  //   "clearLog": true
  //   "staleToken", "codeCooldown", "moderate", "submissions": the account
  //       side's knobs
  //       (site_account.h)
  // Unknown keys and bad values fail and change nothing.
  base::Result<> Control(const base::Json& change);
  base::Json State() const;

  Knobs GetKnobs() const;
  void SetKnobs(Knobs knobs);
  void AddRule(Rule rule);
  void Reset();

  void SetCatalog(int plays, uint64_t seed);
  void SetFirmwareSize(int64_t bytes);
  void Bump(int64_t id);
  void Remove(int64_t id);

  // The catalogue as it would be served now, without faults. Building a
  // record needs its firmware digest, so the first call over a large
  // catalogue generates every image once (about 1 ms per 300 KB image).
  std::vector<base::Json> Records() const;
  std::optional<base::Json> Record(int64_t id) const;
  std::vector<int64_t> Recommendations() const;
  // The body the site serves at a files path ("/files/..."), or an error when
  // it serves none there. Oversized answers are included; faults are not.
  base::Result<std::string> File(std::string_view path) const;
  std::string CsrfToken() const;
  // The one-time code last sent to a phone number (E.164) or e-mail address.
  std::string Code(const std::string& target) const;

  // The request log (control requests excluded).
  std::vector<LoggedRequest> Requests() const;
  int64_t Count(std::string_view path) const;          // requests for exactly this path
  int64_t CountMatching(std::string_view glob) const;  // requests whose path matches the glob
  void ClearLog();

  class Impl;

 private:
  explicit Site(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The glob match used by rules and CountMatching: "*" matches any run of
// characters, everything else itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace fakes
