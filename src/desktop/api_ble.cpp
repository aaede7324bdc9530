// Bluetooth routes: every path under "/api/ble/" goes to the Bluetooth
// bridge, whatever its method. A program without a bridge answers that
// Bluetooth is missing.

#include "desktop/api.h"

namespace desktop {

void AddBleRoutes(Routes& r) {
  r.Prefix("/api/ble/", [](const Api& api, const Request& req) {
    if (api.BLE) return api.BLE->ServeHTTP(req);
    if (req.path == "/api/ble/state") return Reply(200, base::Json{{"supported", false}});
    return Refuse(base::codes::kBleUnavailable, base::Error("bluetooth is not available"));
  });
}

}  // namespace desktop
