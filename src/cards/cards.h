#pragma once

// Card records: what the card editor last wrote to a device, kept per serial
// number (SN) under the state folder so that the editor opens with it the
// next time; the picture reader behind the editor's file dialog; and the
// maker's product lookup, which names a card's edition.
//
// Under the state folder:
//   solvenar/synced.json          every kept SN (upper case) with its record
//   solvenar/<SN>/avatar.png      the user's own avatar, when one was saved
//   solvenar/<SN>/fullscreen.jpg  the full-screen picture, when one was saved
// At most kMaxKept SNs are kept; the one saved longest ago goes first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_members.h"

namespace cards {

// SN rule: exactly 12 hexadecimal digits, in either case. Every SN passes
// it before it names a folder or goes into a lookup address.
bool ValidSN(std::string_view sn);
// "invalid SN", with the code of a request the program cannot act on.
extern const base::Error ErrInvalidSN;

inline constexpr size_t kMaxKept = 8;

// Limits on the pictures a save may bring. The editor's avatar is an
// uncompressed 96 x 156 PNG of always 45,152 bytes, and its full-screen
// picture a JPEG of at most 126,976 bytes (what the card accepts); the
// limits leave room above both and refuse anything that cannot come from
// the editor.
inline constexpr size_t kMaxAvatarBytes = 64 * 1024;
inline constexpr size_t kMaxFullscreenBytes = 128 * 1024;
// Refusals of larger pictures (code "request").
extern const base::Error ErrAvatarTooLarge;
extern const base::Error ErrFullscreenTooLarge;

// What was last written to one card. Every text may be absent, which
// differs from empty: a save changes only the texts it gives.
struct Record {
  std::optional<std::string> Name;
  std::optional<std::string> Title;
  std::optional<std::string> Intro;
  std::optional<std::string> SleepMin;  // as the editor sent it
  std::optional<std::string> Volume;    // likewise
  std::optional<std::string> Score;     // the boot tune
  // The built-in avatar in use ("avatar-01" to "avatar-08"); empty text
  // while the user's own picture is in use.
  std::optional<std::string> PlimAvatar;
  int64_t UpdatedAt = 0;  // last save, milliseconds since 1970-01-01 UTC

  // The texts, which a save request carries too.
  static constexpr auto kTextMembers = std::tuple{
      base::Member("name", &Record::Name),
      base::Member("title", &Record::Title),
      base::Member("intro", &Record::Intro),
      base::Member("sleepMin", &Record::SleepMin),
      base::Member("volume", &Record::Volume),
      base::Member("score", &Record::Score),
      base::Member("plimAvatar", &Record::PlimAvatar),
  };
  static constexpr auto kMembers =
      std::tuple_cat(kTextMembers, std::tuple{base::Member("updatedAt", &Record::UpdatedAt)});

  bool operator==(const Record&) const = default;
};
// Absent texts are left out; "updatedAt" is always written.
void to_json(base::Json& j, const Record& r);
void from_json(const base::Json& j, Record& r);

// A kept record with its pictures (bytes), as the editor loads it.
struct Kept {
  cards::Record Record;
  std::optional<std::string> Avatar;      // left out while a built-in avatar is in use
  std::optional<std::string> Fullscreen;  // left out when none was saved or it cannot be read
};
// The record's keys, then "avatar" and "fullscreen" as standard base64.
void to_json(base::Json& j, const Kept& l);

// The body of a save: the record's texts (null counts as absent), the SN,
// and the pictures as standard base64 (absent or empty: unchanged). A
// given "updatedAt" is not read.
struct SaveBody : Record {
  std::string SN;
  std::string Avatar;
  std::string Fullscreen;

  static constexpr auto kMembers = std::tuple_cat(
      kTextMembers, std::tuple{base::Member("sn", &SaveBody::SN), base::Member("avatar", &SaveBody::Avatar),
                               base::Member("fullscreen", &SaveBody::Fullscreen)});
};

using RecordIndex = std::map<std::string, Record>;

// The card records of one state folder. Loads and saves take turns, each
// holding the one lock across its file work: a save reads, changes and
// rewrites the whole index, and two of them interleaved would lose one.
class Records {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since 1970-01-01 UTC
  // `stateDir` empty: there is nowhere to keep records, and every load and
  // save fails with ErrInvalidSN.
  explicit Records(std::string stateDir, Clock now = nullptr);

  // The record kept for `sn` (either case) with its pictures, or nothing.
  base::Result<std::optional<Kept>> Load(std::string_view sn) const;
  // Copies the texts `given` holds over the kept record of `sn`, writes the
  // pictures that are not empty, stamps the time and rewrites the index,
  // keeping the kMaxKept most recently saved SNs. A built-in avatar name
  // removes the user's avatar picture; a new avatar picture clears it. The
  // stamp is later than every kept one, so the save just made is always the
  // newest, whatever the clock says.
  base::Result<> Save(const Record& given, std::string_view sn, std::string_view avatar, std::string_view fullscreen);
  // The kept records by SN; an unreadable or damaged index reads as none.
  RecordIndex Index() const;

 private:
  std::string folder() const;
  RecordIndex readIndex() const;
  // Removes what writes cut short by a killed program left (once).
  void sweep() const;

  const std::string stateDir_;
  const Clock now_;
  mutable std::mutex mu_;
  mutable bool swept_ = false;
};

// A picture the user picked for the editor.
struct Picture {
  std::string Name;   // the file's base name
  std::string Bytes;  // the whole file
};
// The largest picture the reader hands to the editor.
inline constexpr size_t kMaxPictureBytes = 40 * 1024 * 1024;
extern const base::Error ErrPictureTooLarge;  // "the picture is too large"
// Reads the picked file whole; nothing for an empty path (the dialog was
// cancelled). What is not a regular file, or is larger than
// kMaxPictureBytes, fails with ErrPictureTooLarge.
base::Result<std::optional<Picture>> ReadImage(const std::string& path);

// A card's edition, the answer of a lookup.
enum class Edition {
  Unknown,
  Standard,
  Plim,  // the partner edition
  Kovo,  // the retailer edition
};
// "unknown", "standard", "plim", "kovo".
std::string_view ToString(Edition edition);

// The time a lookup may take, and the most answer bytes read.
inline constexpr std::chrono::milliseconds kLookupLimit = std::chrono::seconds(8);
inline constexpr size_t kLookupBodyCap = 64 * 1024;

// The maker's product-lookup service: GET <base>/v1/toys/sn/<sn>/product.
class ProductService {
 public:
  // `base` is the service's address; a slash at its end is dropped.
  explicit ProductService(std::string base, std::chrono::milliseconds limit = kLookupLimit);

  // The product type of the card `sn`. Never fails: a bad SN, a transport
  // error, a status other than 200 or an answer that names nothing all give
  // Edition::Unknown. Bound by `ctx` and by the lookup limit.
  Edition Lookup(const base::Ctx& ctx, std::string_view sn) const;

  const std::string& Base() const { return base_; }

 private:
  std::string base_;
  std::chrono::milliseconds limit_;
  base::HttpClient http_;
};

// What a lookup answer names: the "data" text, else the first of a product
// key, an "is_plim" flag or a product type in the answer's device, product
// or top-level object; empty when the body names nothing.
std::string ProductValue(std::string_view body);
// The product type a value names: white space trimmed, lower case, spaces,
// underscores and tabs made dashes; "kovo-solvenar" is Edition::Kovo, the partner
// words are Edition::Plim, empty is Edition::Unknown, anything else Edition::Standard.
Edition ProductType(std::string_view value);

}  // namespace cards
