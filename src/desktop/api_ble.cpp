// Bluetooth routes: every path under "/api/ble/" goes to the Bluetooth
// bridge. This build has no radio, so the bridge answers that it is missing.

#include "desktop/api.h"

namespace desktop {

void AddBleRoutes(Routes& r) {
  r.Prefix("/api/ble/", [](const Api&, const Request& req) {
    if (req.path == "/api/ble/state") return Reply(200, base::Json{{"supported", false}});
    return Refuse(base::codes::kBleUnavailable, base::Error("bluetooth is not available"));
  });
}

}  // namespace desktop
