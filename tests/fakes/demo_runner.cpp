// The demo and browser-test build of the program: its device runner also
// offers the emulated ports named in the environment.

#include <cstdlib>

#include "fakes/emulated_ports.h"
#include "program.h"

device::Runner programRunner() {
  const char* list = std::getenv(fakes::kEmulatedPortsEnv);
  return fakes::EmulatedPorts(fakes::SplitPortList(list ? list : ""));
}
