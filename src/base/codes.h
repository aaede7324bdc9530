#pragma once

// The machine codes the program reports to the interface: in API error
// answers ("code"), in a device task's state ("errorCode") and in a sync or
// firmware fetch's state ("errorCode"). Each is named once here; the
// interface has a text for every one of them, except the codes listed in
// kShowsMessage, for which it shows the message that comes with the code.

#include <array>
#include <string_view>

namespace base::codes {

// Requests and the local API.
inline constexpr std::string_view kRequest = "request";     // a body the route cannot read
inline constexpr std::string_view kOther = "other";         // an uncoded failure
inline constexpr std::string_view kNoPicker = "no_picker";  // headless: no native picker
inline constexpr std::string_view kNoIndex = "no_index";    // the library has no index yet
inline constexpr std::string_view kWorker = "worker";       // the port list failed
inline constexpr std::string_view kBleUnavailable = "ble_unavailable";

// The Bluetooth bridge.
inline constexpr std::string_view kBleNotFound = "ble_not_found";         // no scan has heard the address
inline constexpr std::string_view kBleConnect = "ble_connect";            // any other connect failure
inline constexpr std::string_view kBleDisconnected = "ble_disconnected";  // a stale connection or a lost link
inline constexpr std::string_view kBleGatt = "ble_gatt";                  // a read, write or subscribe failed

// Library, sync and firmware downloads.
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kNoLibrary = "no_library";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kTarget = "target";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kDiskSpace = "disk_space";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kNoFirmware = "no_firmware";
inline constexpr std::string_view kNotReady = "not_ready";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kNotEmpty = "not_empty";  // a library move's target holds files
// Refusals of the sync manager travel with their message as the code.
inline constexpr std::string_view kInvalidPlay = "invalid play";
inline constexpr std::string_view kPlayNotFound = "play not found";

// Device tasks.
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kPortPermission = "port_permission";
inline constexpr std::string_view kNoDevice = "no_device";
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kWrongChip = "wrong_chip";
inline constexpr std::string_view kSecure = "secure";
inline constexpr std::string_view kFlashSize = "flash_size";
inline constexpr std::string_view kWrongDevice = "wrong_device";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kImageChip = "image_chip";
inline constexpr std::string_view kChecksum = "checksum";
inline constexpr std::string_view kWirelessImage = "wireless_image";
inline constexpr std::string_view kWirelessSpace = "wireless_space";
inline constexpr std::string_view kWirelessAppBig = "wireless_app_big";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kCancelled = "cancelled";
// Factory restore, firmware backup and the backups catalogue.
inline constexpr std::string_view kFirmware = "firmware";     // the factory set is missing or damaged
inline constexpr std::string_view kBackup = "backup";         // a backup could not be made or read
inline constexpr std::string_view kBackupDir = "backup_dir";  // the backup folder cannot be used
inline constexpr std::string_view kCardIDChanged = "cardid_changed";
inline constexpr std::string_view kNotCancellable = "not_cancellable";

inline constexpr std::array kAll = {
    kRequest,         kOther,         kNoPicker,      kNoIndex,        kWorker,      kBleUnavailable, kBusy,
    kNoLibrary,       kPath,          kTarget,        kNetwork,        kDiskSpace,   kRateLimited,    kNoFirmware,
    kNotReady,        kNotFound,      kInvalidPlay,   kPlayNotFound,   kPort,        kPortPermission, kNoDevice,
    kConnect,         kWrongChip,     kSecure,        kFlashSize,      kWrongDevice, kImage,          kImageChip,
    kChecksum,        kWirelessImage, kWirelessSpace, kWirelessAppBig, kWrite,       kCancelled,      kFirmware,
    kBackup,          kBackupDir,     kCardIDChanged, kNotCancellable, kNotEmpty,    kBleNotFound,    kBleConnect,
    kBleDisconnected, kBleGatt,
};

// Codes whose answer's message is what the interface shows.
inline constexpr std::array kShowsMessage = {
    kRequest,     kNoIndex,      kNoLibrary,     kPort,          kBleUnavailable, kWrongDevice,
    kInvalidPlay, kPlayNotFound, kWirelessImage, kWirelessSpace, kWirelessAppBig, kBleGatt,
};

}  // namespace base::codes
