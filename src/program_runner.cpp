#include "program.h"

// The real USB serial ports, through the runner's defaults.
device::Runner programRunner() { return {}; }
