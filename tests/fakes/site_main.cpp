// fake-community-site: serves the fake community site until SIGINT or SIGTERM,
// for the demo and for browser tests that run the app as a separate process.

#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "base/flags.h"
#include "base/fs.h"
#include "base/log.h"
#include "fakes/site.h"

int main(int argc, char** argv) {
  base::Flags flags("fake-community-site");
  std::string listen;
  std::string trustFile;
  int64_t plays = 0, seed = 0, firmwareSize = 0;
  flags.String("listen", &listen, "127.0.0.1:0", "address to serve on, HOST:PORT (port 0 picks a free one)");
  flags.Int("plays", &plays, 1200, "number of plays in the generated catalogue");
  flags.Int("seed", &seed, 1, "seed of the generated catalogue");
  flags.Int("firmware-size", &firmwareSize, 300 * 1024, "bytes of each firmware image");
  flags.String("tls-trust-out", &trustFile, "",
               "serve HTTPS under a fresh self-signed certificate, written to this file for clients to trust");
  if (auto code = flags.Parse(argc, argv)) return *code;

  // Blocked before the server's threads start, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fakes::SiteOptions options;
  options.listen = listen;
  options.plays = static_cast<int>(plays);
  options.seed = static_cast<uint64_t>(seed);
  options.firmwareSize = firmwareSize;
  options.tls = !trustFile.empty();
  auto site = fakes::Site::Start(options);
  if (!site) base::Fatal("fake-community-site: " + site.error().message());
  if (options.tls) {
    if (auto written = base::WriteFileAtomic(trustFile, (*site)->CertificatePEM(), 0644); !written) {
      base::Fatal("fake-community-site: " + written.error().message());
    }
  }
  fmt::print("fake community site {}\n", (*site)->Origin());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  (*site)->Stop();
  return 0;
}
