#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "build_info.h"
#include "cards/cards.h"
#include "device/device.h"
#include "flasher/manager.h"
#include "library/library.h"
#include "settings/settings.h"
#include "syncer/manager.h"

namespace core {

// The library summary of the state document.
struct LibraryInfo {
  std::string Dir;
  std::string DefaultDir;
  bool Configured = false;
  bool HasIndex = false;
  base::Time SyncedAt;
  bool Complete = false;
  int64_t Plays = 0;
  int64_t Ready = 0;
  uint64_t Free = 0;
};
void to_json(base::Json& j, const LibraryInfo& info);

// The answer of "/api/wireless/plan": what a device needs to download and
// install a play by itself over Wi-Fi.
struct WirelessPlan {
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
  int AppOffset = 0;
};
void to_json(base::Json& j, const WirelessPlan& p);

// Which job wrote a listed backup image.
enum class BackupKind {
  Backup,   // a firmware backup's image
  Restore,  // the whole flash, read before a factory restore
};

// One whole-flash image in a run folder of the backup folder: one entry of
// the answer of "/api/backups".
struct Backup {
  std::string Path;     // the image file, cleaned
  std::string Name;     // its file name
  std::string Session;  // the run folder's name
  std::string MAC;      // 12 lower-case hex digits, from the folder name
  int64_t Size = 0;
  base::Time Time;  // the run's local time from the folder name; zero when it is not a real one
  BackupKind Kind = BackupKind::Backup;
};
void to_json(base::Json& j, const Backup& b);

// The one door through which the API reaches the settings, the library, the
// sync manager, the device tasks and the card records. It keeps the decoded index and its
// compact JSON in memory, and adds the rules that keep tasks apart.
class Core {
 public:
  // The card records live in the settings' state folder; `productService`
  // is the address of the product-lookup service.
  Core(std::string version, settings::Store& settings, syncer::Manager& sync, flasher::Manager& flash,
       device::Runner runner, std::string productService = build::kProductService);
  // Shuts down (below) and detaches from the sync manager.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Ends the tasks that call back into the core (the library tasks and the
  // update check) and waits for them; nothing starts afterwards. The
  // program calls it before it takes the server and the core down.
  void Shutdown();

  const std::string& Version() const { return version_; }
  settings::Settings Settings() const { return settings_.Get(); }
  base::Result<> SetLanguage(const std::string& language);

  // Library and sync (core.cpp).
  struct Cached {
    std::shared_ptr<const library::Index> index;
  };
  // The cached index of the current library folder, loaded on first use,
  // with every play whose firmware is on disk marked ready. After a sync
  // writes index.json it starts from the index the sync hands over, so a
  // poll does not read the file again.
  base::Result<Cached> Index();
  // The compact JSON of Index(), encoded when first asked for.
  base::Result<std::shared_ptr<const std::string>> Catalog();
  core::LibraryInfo LibraryInfo();
  // Size and file count of the library folder, and the free space beside it.
  struct Usage {
    base::DiskUsage Disk;
    uint64_t Free = 0;
  };
  Usage LibraryUsage() const;
  // The plays whose firmware is ready, and the version of that set.
  std::pair<std::vector<std::string>, int64_t> Ready() const;
  // How a new library folder is taken into use.
  enum class LibraryChange {
    Switch,  // the folder is made and the setting changes now
    Move,    // an existing library is moved there as a task of the sync
             // manager, and the setting changes once it has arrived
  };
  base::Result<> SetLibrary(const std::string& dir, LibraryChange change);
  // The current library folder holds a library: index.json or plays/.
  bool HasLibraryData() const;
  base::Result<> StartSync();
  void CancelSync();
  void CheckUpdatesInBackground();
  base::Result<> FetchFirmware(const std::string& slug);
  // Downloads the firmware of the listed plays one after another; the
  // progress shows in BatchState().
  base::Result<> StartBatch(const std::vector<std::string>& slugs);
  void CancelBatch();
  syncer::State SyncState() const;
  syncer::UpdateInfo UpdateInfo() const;
  syncer::FetchState FetchState() const;
  syncer::BatchState BatchState() const;
  base::Result<std::string> PlayURL(const std::string& slug);
  // What a reveal request shows.
  enum class RevealTarget {
    Library,
    Play,            // a play's folder
    Backups,         // the backup folder
    RestoreSession,  // the run folder of the last restore or backup
  };
  // The folder of `target`; `slug` names the play.
  base::Result<std::string> RevealPath(RevealTarget target, const std::string& slug);

  // Device tasks (device.cpp). Every refusal is a coded error; once started,
  // a job reports through the device task manager's state.
  base::Result<std::vector<device::Port>> Ports(const base::Ctx& ctx) const;
  base::Result<> StartFlash(const std::string& slug, const std::string& port);
  base::Result<> StartFlashFile(const std::string& path, const std::string& port);
  void ResetFlash();
  flasher::State FlashState() const;
  bool DeviceActive() const;
  base::Result<> SetBackupDir(const std::string& dir);
  base::Result<WirelessPlan> PlanWireless(const std::string& slug);
  // The factory restore, with or without a whole-flash backup first, and
  // the firmware backup. The jobs catch the device by themselves.
  base::Result<> StartRestore(bool fullBackup);
  base::Result<> StartBackup();
  // Asks the running restore or backup to stop; "not_cancellable" when
  // nothing of the kind runs or it is already writing.
  base::Result<> CancelRestore();

  // The backups catalogue (backups.cpp). Only images the listing finds can
  // be restored, deleted or shown, so a request never names any other file.
  //
  // The images of the backup folder, newest first; what cannot be read is left out.
  base::Result<std::vector<Backup>> ListBackups() const;
  // Writes a listed image back to the device it was read from.
  base::Result<> StartRestoreBackup(const std::string& path, const std::string& port);
  // Removes a listed image and its digest file; the run folder stays.
  base::Result<> DeleteBackup(const std::string& path);
  // The run folder of a listed image, for the file manager.
  base::Result<std::string> RevealBackup(const std::string& path) const;

  // Card records and the product lookup (cards.cpp). An SN that breaks the
  // SN rule is refused with cards::ErrInvalidSN.
  //
  // The record kept for a card, with its pictures; nothing when none is kept.
  base::Result<std::optional<cards::Kept>> LoadSolvenar(std::string_view sn) const;
  // Merges a save into the card's record (cards::Records::Save).
  base::Result<> SaveSolvenar(const cards::Record& given, std::string_view sn, std::string_view avatar,
                              std::string_view fullscreen);
  // The card's product type; "unknown" whenever the service cannot say.
  cards::Edition LookupProduct(const base::Ctx& ctx, std::string_view sn) const;

 private:
  base::Result<library::Play> play(const std::string& slug);
  // Drops the cached index.
  void invalidate();
  // The sync manager's hook: drops the cached index and keeps the one written.
  void indexWritten(const syncer::IndexWritten& written);
  // A library move runs: the library may be at neither folder for now.
  bool libraryMoving() const;
  base::Result<> switchLibrary(const std::string& dir);
  // Makes `dir` the library folder and drops what was known of the old one;
  // the settings update's error.
  base::Result<> useLibrary(const std::string& dir);
  base::Result<> startFlashJob(device::Request req, const std::string& slug = "");
  base::Result<> startRunFolderJob(device::JobKind kind, device::Request req);
  base::Result<Backup> findBackup(const std::string& path) const;

  const std::string version_;
  settings::Store& settings_;
  syncer::Manager& sync_;
  flasher::Manager& flash_;
  const device::Runner runner_;
  cards::Records cards_;
  const cards::ProductService products_;

  std::mutex mu_;
  Cached cache_;
  std::shared_ptr<const std::string> catalog_;  // of cache_.index once encoded
  syncer::IndexWritten written_;                // the last index a sync wrote, until loaded
  std::string indexDir_;
  int64_t readyVersion_ = -1;  // of the ready set the cache has taken in
  uint64_t generation_ = 0;    // counts invalidations, so a load they overtook is not kept

  // The update check's context descends from this one; Shutdown ends it.
  const base::Ctx life_ = base::Context::WithCancel(base::Context::Background());
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

}  // namespace core
