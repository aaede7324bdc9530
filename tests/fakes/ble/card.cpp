/*
 * Plays a card that takes settings, pictures and a boot tune in frames and answers with two-byte
 * status notifications. OnWrite collects pieces in rx_ until a frame is whole, and process passes
 * it to config or stream. A finished stream goes through finish to a format check, and shown_
 * changes only when that succeeds. The callbacks and the timer share this state under stateMu_,
 * which the private helpers expect to be held already. After each write, watch renews a single
 * timeout over whatever is unfinished.
 */
#include "fakes/ble/card.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/bytes.h"
#include "base/json.h"
#include "base/strings.h"

namespace fakes::ble::card {

namespace {

constexpr uint8_t kVersion = 0x01;
constexpr size_t kMaxPayload = 256;
constexpr size_t kMaxPicture = 124 * 1024;
// The first payload byte of a picture or tune frame: BEGIN announces the size, CHUNK carries data,
// END asks for the check.
constexpr uint8_t kBegin = 0x00, kChunk = 0x01, kEnd = 0x02;
// What the card keeps of its texts, in bytes.
constexpr size_t kMaxName = 47, kMaxIntro = 84, kMaxAvatarName = 15;

constexpr uint32_t kAvatarWidth = 96, kAvatarHeight = 156;
constexpr uint32_t kScreenWidth = 240, kScreenHeight = 320;

// Each byte goes through uint8_t so that values from 0x80 up are not sign-extended. The caller
// makes sure four bytes are there.
uint32_t readBE32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]);
}

uint16_t readBE16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

// The avatar: a PNG of 96 × 156, 8-bit RGB, not interlaced, whose chunks
// carry good CRCs and whose image data inflates to exactly its rows.
uint8_t checkAvatar(std::string_view png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!png.starts_with(kSignature)) return kBadImageFormat;
  std::string idat;
  bool header = false, end = false;
  uint32_t width = 0, height = 0;
  // Ends only at IEND or a failure, so bytes after IEND are ignored.
  for (size_t at = kSignature.size(); !end;) {
    // A chunk has 12 bytes besides its data: length, type and CRC. This check also keeps the
    // subtraction in the next one from wrapping, which is what makes a huge length harmless to the
    // arithmetic.
    if (at + 12 > png.size()) return kDecodeFailed;
    const uint32_t n = readBE32(png, at);
    if (n > png.size() - at - 12) return kDecodeFailed;
    // The CRC covers type and data but not the length.
    const std::string_view typeAndData = png.substr(at + 4, 4 + n);
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(typeAndData.data()), static_cast<uInt>(typeAndData.size()));
    if (crc != readBE32(png, at + 8 + n)) return kDecodeFailed;
    const std::string_view type = typeAndData.substr(0, 4), data = typeAndData.substr(4);
    if (!header) {
      // IHDR must come first and has 13 bytes, so the fixed offsets read below are in range.
      if (type != "IHDR" || n != 13) return kDecodeFailed;
      width = readBE32(data, 0);
      height = readBE32(data, 4);
      // Bit depth 8, colour type 2 (RGB), no interlacing.
      if (width != kAvatarWidth || height != kAvatarHeight || data[8] != 8 || data[9] != 2 || data[12] != 0) {
        return kBadImageFormat;
      }
      header = true;
    } else if (type == "IDAT") {
      // The IDAT chunks are slices of one zlib stream and can only be inflated once joined.
      idat.append(data);
    } else if (type == "IEND") {
      end = true;
    }
    at += 12 + n;
  }
  // A row is one filter byte and three bytes per pixel: 1 + 3 × 96 = 289, and 156 rows make 45084
  // bytes.
  const size_t row = 1 + 3 * width;
  // With the spare byte, data one byte too long inflates and then fails the length comparison;
  // anything longer fails in uncompress.
  std::string pixels(row * height + 1, '\0');
  uLongf got = static_cast<uLongf>(pixels.size());
  if (uncompress(reinterpret_cast<Bytef*>(pixels.data()), &got, reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK ||
      got != row * height) {
    return kDecodeFailed;
  }
  for (size_t y = 0; y < height; ++y) {
    if (static_cast<uint8_t>(pixels[y * row]) > 4) return kDecodeFailed;  // the five PNG row filters
  }
  return kDone;
}

// The full-screen picture: a baseline JPEG of 240 × 320 (width × height),
// 8-bit. The markers are walked and the frame header read; the entropy-coded
// data is not decoded.
uint8_t checkScreen(std::string_view jpeg) {
  if (!jpeg.starts_with("\xFF\xD8")) return kBadImageFormat;
  bool frame = false;
  size_t at = 2;
  while (true) {
    // Each round must start on a marker, so a wrong segment length shows up here as a missing
    // 0xFF.
    if (at + 2 > jpeg.size() || static_cast<uint8_t>(jpeg[at]) != 0xFF) return kDecodeFailed;
    uint8_t marker = static_cast<uint8_t>(jpeg[at + 1]);
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, since the second 0xFF may itself begin the marker.
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0xD9) break;                                           // end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (at + 2 > jpeg.size()) return kDecodeFailed;
    const size_t n = readBE16(jpeg, at);
    // The length counts its own two bytes, so it is at least 2, and a segment of length 17 holds
    // 15 bytes of content.
    if (n < 2 || at + n > jpeg.size()) return kDecodeFailed;
    const std::string_view segment = jpeg.substr(at + 2, n - 2);
    if (marker == 0xC0) {
      if (segment.size() < 6) return kDecodeFailed;
      // The frame header gives precision, then height, then width, so the height is at offset 1
      // and the width at 3.
      if (segment[0] != 8 || readBE16(segment, 1) != kScreenHeight || readBE16(segment, 3) != kScreenWidth) {
        return kBadImageFormat;
      }
      frame = true;
    } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // C4, C8 and CC lie in the same range but are not frame headers, so they are stepped over
      // like other segments.
      return kBadImageFormat;  // progressive, lossless, arithmetic-coded …
    }
    at += n;
    if (marker == 0xDA) {
      // A scan is only accepted after the frame header it depends on.
      if (!frame) return kDecodeFailed;
      // Entropy-coded data runs to the next marker that is neither a
      // stuffed zero nor a restart marker.
      while (at + 1 < jpeg.size()) {
        const uint8_t next = static_cast<uint8_t>(jpeg[at + 1]);
        // FF 00 and FF D0 to FF D7 belong to the scan, while FF D9 stops here and is handled by
        // the outer loop. If the data runs out first, the outer loop finds no marker and fails.
        if (static_cast<uint8_t>(jpeg[at]) == 0xFF && next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
        ++at;
      }
    }
  }
  // An end marker with no frame header before it is not a picture.
  return frame ? kDone : kDecodeFailed;
}

// The boot tune: an RTTTL text "name:d=4,o=5,b=100:8c6,p,…".
uint8_t checkScore(std::string_view text) {
  // If there is no first colon, npos + 1 wraps to 0 and the second search finds nothing either, so
  // both can be tested together below.
  const size_t first = text.find(':'), second = text.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return kUnreadable;
  const std::string_view defaults = text.substr(first + 1, second - first - 1), notes = text.substr(second + 1);
  // Calls ok on each comma-separated item, trimmed, and needs at least one. A comma at the very
  // end is tolerated, since nothing is left after it; an empty item in the middle goes to ok and
  // is refused there.
  auto each = [](std::string_view list, auto&& ok) {
    size_t count = 0;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      if (!ok(base::TrimSpace(list.substr(0, comma)))) return false;
      ++count;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return count > 0;
  };
  auto number = [](std::string_view s) {
    // At most three digits, so the std::stoi below can neither throw nor overflow.
    return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The middle part may be blank; otherwise each setting must be well formed, as in "d=4".
  const bool defaultsOk = base::TrimSpace(defaults).empty() || each(defaults, [&](std::string_view d) {
                            if (d.size() < 3 || d[1] != '=' || !number(d.substr(2))) return false;
                            const int v = std::stoi(std::string(d.substr(2)));
                            switch (std::tolower(static_cast<unsigned char>(d[0]))) {
                              case 'd':
                                return v == 1 || v == 2 || v == 4 || v == 8 || v == 16 || v == 32;
                              case 'o':
                                return v >= 4 && v <= 7;
                              case 'b':
                                return v > 0;
                              default:
                                return false;
                            }
                          });
  if (!defaultsOk) return kUnreadable;
  // [duration] note [#] [.] [octave] [.]
  const bool notesOk = each(notes, [&](std::string_view n) {
    size_t i = 0;
    while (i < n.size() && n[i] >= '0' && n[i] <= '9') ++i;
    if (i > 0 && !number(n.substr(0, i))) return false;
    if (i == n.size() || !std::strchr("abcdefgp", std::tolower(static_cast<unsigned char>(n[i])))) return false;
    ++i;
    if (i < n.size() && n[i] == '#') ++i;
    if (i < n.size() && n[i] == '.') ++i;
    if (i < n.size() && n[i] >= '4' && n[i] <= '7') ++i;
    if (i < n.size() && n[i] == '.') ++i;
    // Anything left over makes the note invalid. In "8c#6." the steps take 8, c, #, 6 and the dot;
    // the two dot steps allow one on either side of the octave.
    return i == n.size();
  });
  return notesOk ? kDone : kUnreadable;
}

bool avatarNameForm(const std::string& name) {
  return !name.empty() && name.size() <= kMaxAvatarName && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Fills in only what the options leave empty, so a test can still set its own name or services.
DeviceInfo deviceInfo(const CardOptions& o) {
  DeviceInfo d = o.device;
  if (d.name.empty()) d.name = (o.edition == Edition::Plim ? "PLIM-CARD-" : "VRAN-") + o.sn;
  if (d.advertisedServices.empty() && o.advertiseService) d.advertisedServices = {kService};
  return d;
}

std::vector<Service> services(const CardOptions& o) {
  Service s{kService, {{kCommand, kWrite}, {kNotifyChar, fakes::ble::kNotify}}};
  if (o.identity) s.characteristics.push_back({kIdentity, kRead});
  return {s};
}

}  // namespace

// The base is built from options before they are moved into opt_, and knobs_ copies from opt_, so
// opt_ has to be declared ahead of knobs_.
CardDevice::CardDevice(CardOptions options)
    : Device(deviceInfo(options), services(options)), opt_(std::move(options)), knobs_(opt_.knobs) {}

// Called here because this class's members are gone by the time the base destructor runs.
CardDevice::~CardDevice() { Shutdown(); }

CardKnobs CardDevice::Knobs() const {
  std::lock_guard lock(stateMu_);
  return knobs_;
}

// Applies from the next message on; a timeout already running keeps its old length.
void CardDevice::SetKnobs(CardKnobs knobs) {
  std::lock_guard lock(stateMu_);
  knobs_ = knobs;
}

Shown CardDevice::Card() const {
  std::lock_guard lock(stateMu_);
  return shown_;
}

std::string CardDevice::identity() const {
  // Fixed layout: version at 0, provisioned flag at 1, serial at 2 to 25 and hardware at 58 to 65.
  // Short texts leave zero bytes behind them, and longer ones are cut to 24 and 8.
  std::string out(72, '\0');
  out[0] = static_cast<char>(opt_.identityVersion);
  out[1] = static_cast<char>(opt_.provisioned ? 0x01 : 0x00);
  const std::string serial = (opt_.serialField.empty() ? opt_.sn : opt_.serialField).substr(0, 24);
  std::copy(serial.begin(), serial.end(), out.begin() + 2);
  const std::string hardware = opt_.hardware.substr(0, 8);
  std::copy(hardware.begin(), hardware.end(), out.begin() + 58);
  return out;
}

// Needs stateMu_.
void CardDevice::reset() {
  // Forgets the transfer in progress but not shown_, so what the card displays survives a new
  // link.
  rx_.clear();
  stream_.reset();
  if (timer_) CancelTimer(timer_);
  timer_ = 0;
}

void CardDevice::OnConnect(uint64_t link) {
  std::lock_guard lock(stateMu_);
  link_ = link;
  reset();
}

void CardDevice::OnDisconnect(uint64_t link) {
  std::lock_guard lock(stateMu_);
  // A late report about an earlier link must not wipe the state of the present one.
  if (link != link_) return;
  link_ = 0;
  reset();
}

base::Result<std::string> CardDevice::OnRead(uint64_t, std::string_view) { return identity(); }

// Needs stateMu_.
void CardDevice::reply(uint8_t type, uint8_t status) {
  Notify(link_, kNotifyChar, std::string{static_cast<char>(type), static_cast<char>(status)});
}

// Needs stateMu_: a frame or stream left unfinished is given up after a while.
void CardDevice::watch() {
  // Every write restarts the timer, so the limit is on silence between pieces, not on the whole
  // transfer.
  if (timer_) CancelTimer(timer_);
  timer_ = 0;
  if (rx_.empty() && !stream_) return;
  timer_ = After(knobs_.transferTimeout, [this, link = link_] {
    std::lock_guard lock(stateMu_);
    // The link may have changed, or the transfer may have finished while this callback waited for
    // the lock.
    if (link != link_ || (rx_.empty() && !stream_)) return;
    // Read before reset drops the stream. An unfinished frame is reported under the frame type,
    // even inside a stream.
    const uint8_t type = rx_.empty() ? stream_->type : uint8_t{kTypeFrame};
    // Cleared first so that reset does not cancel the timer that is running this very code.
    timer_ = 0;
    reset();
    reply(type, kTimedOut);
  });
}

base::Result<> CardDevice::OnWrite(uint64_t link, std::string_view, std::string_view piece) {
  std::lock_guard lock(stateMu_);
  if (link != link_) return base::Fail(ErrNotConnected);
  rx_.append(piece);
  // The header is version, type and a two-byte little-endian length. It is judged as soon as it is
  // complete, without waiting for the payload.
  if (rx_.size() >= 4) {
    const uint8_t type = static_cast<uint8_t>(rx_[1]);
    const size_t n = base::ReadLE16(rx_, 2);
    if (static_cast<uint8_t>(rx_[0]) != kVersion || type < kTypeConfig || type > kTypeScore) {
      rx_.clear();
      reply(kTypeFrame, kBadFrame);
    } else if (n > kMaxPayload) {
      rx_.clear();
      reply(kTypeFrame, kTooLong);
    } else if (rx_.size() > 4 + n) {
      // One piece may not run into the next frame: with a length of 10, a fifteenth byte drops
      // everything collected.
      rx_.clear();
      reply(kTypeFrame, kBadFrame);
    } else if (rx_.size() == 4 + n) {
      // Moved into a local because process gets a view of it, while rx_ must be empty for the next
      // frame.
      const std::string frame = std::move(rx_);
      rx_.clear();
      process(type, std::string_view(frame).substr(4));
    }
  }
  // Also runs after a rejected frame, so the timer stops when nothing is pending and goes on for
  // an open stream.
  watch();
  return {};
}

// Needs stateMu_.
void CardDevice::process(uint8_t type, std::string_view payload) {
  if (type == kTypeConfig) return config(payload);
  stream(type, payload);
}

// Needs stateMu_.
void CardDevice::config(std::string_view payload) {
  // A non-zero knob answers every settings frame with that status, before the text is parsed.
  if (knobs_.configStatus) return reply(kTypeConfig, knobs_.configStatus);
  auto parsed = base::ParseJSON(payload);
  if (!parsed || !parsed->is_object()) return reply(kTypeConfig, kUnreadable);
  const bool plim = opt_.edition == Edition::Plim;
  // Changes go to a copy, so a bad field halfway through leaves the card as it was.
  Shown next = shown_;
  bool known = false, tooLong = false;
  for (const auto& [key, value] : parsed->items()) {
    auto text = [&](std::string& field, size_t most) {
      if (!value.is_string()) return false;
      field = value.get<std::string>();
      // Length is only noted here and reported after the loop, so a field of the wrong type
      // anywhere takes precedence.
      tooLong = tooLong || field.size() > most;
      return true;
    };
    auto integer = [&](std::optional<int64_t>& field, int64_t most) {
      if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > most) return false;
      field = value.get<int64_t>();
      return true;
    };
    bool ok;
    // With the clock knob off, "time" falls through to the last branch and is ignored like an
    // unknown field.
    if (key == "time" && knobs_.clock) {
      ok = value.is_number() && value.get<double>() >= 0;
      if (ok) next.clock = static_cast<int64_t>(value.get<double>());
    } else if (key == "sleep_min") {
      ok = integer(next.sleepMin, 24 * 60);
    } else if (key == "volume") {
      ok = integer(next.volume, 100);
    } else if (!plim && (key == "nickname" || key == "title" || key == "intro")) {
      ok = key == "nickname" ? text(next.nickname, kMaxName)
           : key == "title"  ? text(next.title, kMaxName)
                             : text(next.intro, kMaxIntro);
    } else if (!plim && key == "img_mode") {
      ok = value == "avatar" || value == "fullscreen";
      if (ok) next.imgMode = value.get<std::string>();
    } else if (plim && key == "name") {
      ok = text(next.name, kMaxName);
    } else if (plim && key == "avatar_name") {
      std::string name;
      if (!text(name, kMaxAvatarName) || !avatarNameForm(name) ||
          std::find(opt_.avatars.begin(), opt_.avatars.end(), name) == opt_.avatars.end()) {
        // Answers at once with its own status for any fault in the name, even one that is too
        // long.
        return reply(kTypeConfig, kBadAvatarName);
      }
      next.avatarName = name;
      ok = true;
    } else {
      continue;  // a field this firmware does not have
    }
    if (!ok) return reply(kTypeConfig, kUnreadable);
    known = true;
  }
  // An object with nothing but ignored fields, or an empty one, is refused rather than counted.
  if (!known) return reply(kTypeConfig, kNoFields);
  if (tooLong) return reply(kTypeConfig, kTooLong);
  ++next.configs;
  shown_ = std::move(next);
  reply(kTypeConfig, kDone);
}

// Needs stateMu_.
void CardDevice::stream(uint8_t type, std::string_view p) {
  if (p.empty()) return reply(type, kBadFrame);
  const uint8_t step = static_cast<uint8_t>(p[0]);
  if (step == kBegin) {
    // Pictures announce their size in four bytes and the tune in two, which caps a tune at 65535
    // bytes.
    const size_t width = type == kTypeImage ? 4 : 2;
    if (p.size() != 1 + width) return reply(type, kBadFrame);
    Stream s{type, width == 4 ? base::ReadLE32(p, 1) : base::ReadLE16(p, 1), false, {}};
    // Settled at BEGIN, so a later change of img_mode does not affect a picture already on its
    // way.
    s.fullscreen = type == kTypeImage && (opt_.edition == Edition::Plim || shown_.imgMode == "fullscreen");
    if (s.total == 0) return reply(type, kBadFrame);
    if (type == kTypeImage && s.total > kMaxPicture) return reply(type, kTooLong);
    // The checks above return before this, so a refused BEGIN leaves an open stream untouched.
    stream_ = std::move(s);  // a new BEGIN starts over
    return reply(type, kAck);
  }
  if (step != kChunk && step != kEnd) return reply(type, kBadFrame);
  if (!stream_ || stream_->type != type) return reply(type, kOutOfOrder);
  if (step == kChunk) {
    // The step byte is not data. With 400 of 500 bytes stored, a payload of 102 would make 501,
    // and the whole stream is dropped.
    if (stream_->data.size() + p.size() - 1 > stream_->total) {
      stream_.reset();
      return reply(type, kTooLong);
    }
    stream_->data.append(p.substr(1));
    // A good chunk gets no reply; the sender hears back at END.
    return;
  }
  if (p.size() != 1) return reply(type, kBadFrame);
  // The stream is closed before its result is known, so after a failure the sender must start
  // again with BEGIN. An END with extra bytes was refused above and leaves it open.
  Stream s = std::move(*stream_);
  stream_.reset();
  if (s.data.size() < s.total) return reply(type, kIncomplete);
  reply(type, finish(s));
}

// Needs stateMu_. Checks a whole stream and keeps it; the reply's status.
uint8_t CardDevice::finish(const Stream& s) {
  // Rejects the next failChecks complete streams with the chosen status, without looking at their
  // data.
  if (knobs_.failChecks > 0) {
    --knobs_.failChecks;
    return knobs_.checkStatus;
  }
  if (s.type == kTypeScore) {
    const std::string text(base::TrimSpace(s.data));
    // This short text clears the tune; it has to be caught before checkScore, which would refuse
    // it for want of a second colon.
    if (text == "a:") {
      shown_.score.clear();
      return kDone;
    }
    const uint8_t status = checkScore(text);
    if (status == kDone) shown_.score = text;
    return status;
  }
  const uint8_t status = s.fullscreen ? checkScreen(s.data) : checkAvatar(s.data);
  // Stored only when the check passes, so a bad picture leaves the previous one in place.
  if (status == kDone) (s.fullscreen ? shown_.fullscreen : shown_.avatar) = s.data;
  return status;
}

}  // namespace fakes::ble::card
