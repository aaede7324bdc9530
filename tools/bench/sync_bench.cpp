// Times a full sync of the fake community site's catalogue over loopback and
// compares it with fetching the very same files with plain parallel curl,
// which shows how close the sync runs to what the transport allows.
//
//   sync-bench [-plays 1200] [-workers 8]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/flags.h"
#include "fakes/site.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "syncer/manager.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts to a floating-point count, so fractions of a second survive: 1500 ms gives 1.5.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int64_t plays = 1200, workers = syncer::kCatalogWorkers;
  base::Flags flags("sync-bench");
  flags.Int("plays", &plays, 1200, "Plays in the generated catalogue");
  flags.Int("workers", &workers, syncer::kCatalogWorkers, "Catalogue workers, and curl's parallel transfers");
  if (auto status = flags.Parse(argc, argv)) return *status;

  fakes::SiteOptions opts;
  opts.plays = static_cast<int>(plays);
  auto site = fakes::Site::Start(opts);
  if (!site) {
    std::fprintf(stderr, "sync-bench: %s\n", site.error().message().c_str());
    return 1;
  }
  (*site)->Records();  // generate the catalogue before timing anything

  support::TempDir tmp("sync-bench");
  const std::string dir = tmp.Path();
  syncer::Manager manager(syncer::Client::New((*site)->Origin()), static_cast<int>(workers), syncer::kFirmwareWorkers);

  // The clock starts before Start, so the time includes whatever Start does before it returns.
  const auto start = Clock::now();
  if (auto r = manager.Start(dir + "/library"); !r) {
    std::fprintf(stderr, "sync-bench: %s\n", r.error().message().c_str());
    return 1;
  }
  // Note when each phase begins.
  std::vector<std::pair<syncer::Phase, double>> phases;
  // Polls the state every 5 ms, so a recorded start can lag the real one by about that much, and a
  // phase shorter than the pause can go unseen. The phase is noted before Running is tested, which
  // puts the final phase in the list too. Only the last entry is compared, so a phase that comes
  // back later gets a second entry.
  for (;;) {
    syncer::State s = manager.Snapshot();
    if (phases.empty() || phases.back().first != s.Phase) phases.emplace_back(s.Phase, seconds(Clock::now() - start));
    if (!s.Running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The wait for the manager to go idle counts towards the sync's time.
  manager.WaitIdle();
  const double syncSeconds = seconds(Clock::now() - start);
  const syncer::State state = manager.Snapshot();
  // A sync that ended in another phase may have fetched only part of the catalogue, and its time
  // against curl would mean nothing.
  if (state.Phase != syncer::Phase::Done) {
    std::fprintf(stderr, "sync-bench: the sync ended %s: %s\n", std::string(syncer::ToString(state.Phase)).c_str(),
                 state.Error.c_str());
    return 1;
  }

  // The same requests, fetched by curl with the same parallelism.
  const std::string urls = dir + "/urls.txt";
  {
    std::ofstream out(urls);
    for (const auto& r : (*site)->Requests()) {
      out << "url = \"" << (*site)->Origin() << r.path << (r.query.empty() ? "" : "?" + r.query) << "\"\n";
      // Curl pairs each url with an output of its own. Discarding the bodies keeps file writes out
      // of curl's time.
      out << "output = \"/dev/null\"\n";
    }
  }
  // Counted before curl starts, so curl's own requests to the same site cannot enter the figure.
  const size_t requests = (*site)->Requests().size();
  const auto curlStart = Clock::now();
  Process curl("/usr/bin/curl",
               {"--silent", "--fail", "--parallel", "--parallel-max", std::to_string(workers), "--config", urls},
               dir + "/curl.err");
  const std::optional<int> status = curl.Wait(std::chrono::minutes(10));
  const double curlSeconds = seconds(Clock::now() - curlStart);
  // An empty optional also differs from 0, so a wait that yields no exit status counts as a
  // failure and is printed as -1.
  if (status != 0) {
    std::fprintf(stderr, "sync-bench: curl failed (status %d)\n", status.value_or(-1));
    return 1;
  }

  // Decimal megabytes, from the sync's own byte count. Curl's rate below uses the same figure, so
  // the two rates differ only through the times.
  const double mb = static_cast<double>(state.BytesDone) / 1e6;
  std::printf("catalogue         %lld plays, %zu requests, %.1f MB received\n", static_cast<long long>(plays), requests,
              mb);
  std::printf("sync              %.2f s  %.0f plays/s  %.1f MB/s\n", syncSeconds, plays / syncSeconds,
              mb / syncSeconds);
  std::printf("phases           ");
  for (const auto& [phase, at] : phases) std::printf(" %s@%.2fs", std::string(syncer::ToString(phase)).c_str(), at);
  std::printf("\n");
  std::printf("curl, same files  %.2f s  %.1f MB/s\n", curlSeconds, mb / curlSeconds);
  // 1.00 means the sync took as long as curl; 6 s against 4 s prints 1.50.
  std::printf("sync / curl time  %.2f\n", syncSeconds / curlSeconds);
  return 0;
}
