#pragma once

// A device running its default card firmware: the work-card GATT service,
// as the card runs it. Two editions: the card firmware (profile of nickname,
// title and introduction; avatar and full-screen picture chosen with
// "img_mode") and the co-branded PLIM edition (a name only, built-in avatars
// chosen by "avatar_name", pictures always full screen).
//
// Service 504c494d-4341-5244-0000-000000000000:
//   …0010 COMMAND   write: frames (version 1, type, 16-bit length, payload of
//                   at most 256 bytes) in pieces; a piece never spans frames
//   …0011 NOTIFY    notify: replies [type, status]
//   …0012 IDENTITY  read: the 72-byte identity record (missing on older firmware)
//
// What the card does:
//   - Framing: a wrong version or an unknown type is answered [0x00, 0x10], a
//     length over 256 [0x00, 0x15], a piece that runs past its frame
//     [0x00, 0x10].
//   - Text settings (type 1): one JSON object. Known keys are checked (all
//     before any is kept): a bad value is 0x13, a text longer than the card
//     keeps (name and title 47 bytes, introduction 84) 0x15, no known key
//     0x14, an avatar name that is malformed or not built in 0x1D; then
//     [0x01, 0x01].
//   - Streams (type 2 image, type 3 tune): BEGIN with the total is
//     acknowledged [type, 0x00]; DATA before BEGIN is 0x12; more than the
//     total 0x15; END before the total 0x1A. At END the content is checked: an
//     avatar must be a 96 × 156 8-bit RGB PNG whose chunks and image data
//     hold together (wrong kind or shape 0x19, broken 0x17); a full-screen
//     picture a baseline JPEG of 240 × 320 (marker structure and frame
//     header only; a progressive or other-shaped one 0x19, broken 0x17), at
//     most 124 KiB (0x15 at BEGIN); a tune RTTTL text ("a:" clears it;
//     otherwise 0x13). Then [type, 0x01].
//   - A frame or stream left unfinished for transferTimeout is answered
//     [type or 0x00, 0x11] and dropped; so is everything under way when the
//     link ends.
//
// Knobs (CardKnobs, settable at any time): every text setting answered with
// a status (0x18: another play has replaced the card's content; 0x16: the
// card cannot save; 0x1B busy), the next streams failing their check with a
// status, firmware without a clock field, and the transfer timeout. The
// model's LinkFaults cover slow answers, refused writes and dropped links.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/ble/gatt.h"

namespace fakes::ble::card {

inline const std::string kService = "504c494d-4341-5244-0000-000000000000";
inline const std::string kCommand = "504c494d-4341-5244-0000-000000000010";
inline const std::string kNotifyChar = "504c494d-4341-5244-0000-000000000011";
inline const std::string kIdentity = "504c494d-4341-5244-0000-000000000012";

enum FrameType : uint8_t { kTypeFrame = 0, kTypeConfig = 1, kTypeImage = 2, kTypeScore = 3 };

enum Status : uint8_t {
  kAck = 0x00,
  kDone = 0x01,
  kBadFrame = 0x10,
  kTimedOut = 0x11,
  kOutOfOrder = 0x12,
  kUnreadable = 0x13,
  kNoFields = 0x14,
  kTooLong = 0x15,
  kSaveFailed = 0x16,
  kDecodeFailed = 0x17,
  kUnsupported = 0x18,
  kBadImageFormat = 0x19,
  kIncomplete = 0x1A,
  kBusy = 0x1B,
  kNotReady = 0x1C,
  kBadAvatarName = 0x1D,
};

enum class Edition { Card, Plim };

struct CardKnobs {
  uint8_t configStatus = 0;  // non-zero: every text setting is answered with it
  int failChecks = 0;        // the next n streams fail at END with checkStatus
  uint8_t checkStatus = kDecodeFailed;
  bool clock = true;  // false: firmware without the "time" field
  std::chrono::milliseconds transferTimeout{5000};
};

struct CardOptions {
  DeviceInfo device;  // an empty name becomes "VRAN-" + sn, or "PLIM-CARD-" + sn
  Edition edition = Edition::Card;
  std::string sn = "A1B2C3D4E5F6";
  std::string serialField;  // the identity record's serial text; empty: sn
  bool identity = true;     // false: older firmware without the identity record
  uint8_t identityVersion = 1;
  bool provisioned = true;
  std::string hardware = "SOLV-C3";
  // The PLIM edition's built-in avatars.
  std::vector<std::string> avatars = {"avatar-01", "avatar-02", "avatar-03", "avatar-04",
                                      "avatar-05", "avatar-06", "avatar-07", "avatar-08"};
  bool advertiseService = true;  // false: the name alone (a bare serial number fits)
  CardKnobs knobs;
};

// What the card keeps and shows.
struct Shown {
  std::string nickname, title, intro;  // card edition
  std::string name;                    // PLIM edition
  std::string avatarName;              // PLIM edition
  std::string avatar;                  // PNG
  std::string fullscreen;              // JPEG
  std::string score;                   // RTTTL; "" for none
  std::string imgMode = "avatar";
  std::optional<int64_t> clock;
  std::optional<int64_t> sleepMin, volume;
  int configs = 0;  // text settings taken
};

class CardDevice final : public Device {
 public:
  explicit CardDevice(CardOptions options = {});
  ~CardDevice() override;

  std::string Kind() const override { return "workcard"; }

  CardKnobs Knobs() const;
  void SetKnobs(CardKnobs knobs);
  Shown Card() const;

 protected:
  void OnConnect(uint64_t link) override;
  void OnDisconnect(uint64_t link) override;
  base::Result<std::string> OnRead(uint64_t link, std::string_view characteristic) override;
  base::Result<> OnWrite(uint64_t link, std::string_view characteristic, std::string_view value) override;

 private:
  struct Stream {
    uint8_t type = 0;
    size_t total = 0;
    bool fullscreen = false;
    std::string data;
  };

  void process(uint8_t type, std::string_view payload);
  void config(std::string_view payload);
  void stream(uint8_t type, std::string_view payload);
  uint8_t finish(const Stream& s);
  void reply(uint8_t type, uint8_t status);
  void watch();
  void reset();
  std::string identity() const;

  const CardOptions opt_;

  // Guards what follows; held while the card replies, so replies keep their order.
  mutable std::mutex stateMu_;
  CardKnobs knobs_;
  Shown shown_;
  uint64_t link_ = 0;
  std::string rx_;  // the frame being reassembled
  std::optional<Stream> stream_;
  uint64_t timer_ = 0;
};

}  // namespace fakes::ble::card
