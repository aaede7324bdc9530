// Bluetooth routes: the bridge's operations under "/api/ble/". A program
// without a bridge answers that Bluetooth is missing, and its state that
// there is none.

#include <fmt/format.h>

#include <cmath>

#include "base/base64.h"
#include "ble/bridge.h"
#include "desktop/api.h"

namespace desktop {

namespace {

using Duration = std::chrono::nanoseconds;

const base::Error ErrNoBridge = base::Error::Coded(base::codes::kBleUnavailable, "bluetooth is not available");

// The body of every POST; absent keys read as zero or empty.
struct BleBody {
  double Seconds = 0;
  std::string ID;
  int64_t Conn = 0;
  std::string Service;
  std::string Char;
  std::vector<std::string> Data;  // each standard Base64
  int64_t After = 0;
  double Wait = 0;
  static constexpr auto kMembers =
      std::tuple{base::Member("seconds", &BleBody::Seconds), base::Member("id", &BleBody::ID),
                 base::Member("conn", &BleBody::Conn),       base::Member("service", &BleBody::Service),
                 base::Member("char", &BleBody::Char),       base::Member("data", &BleBody::Data),
                 base::Member("after", &BleBody::After),     base::Member("wait", &BleBody::Wait)};
};

// A number of seconds as a duration, the fraction of a nanosecond dropped;
// negative or not a number reads as zero, and anything past an hour (which
// the bridge cuts far shorter) as an hour.
Duration seconds(double s) {
  constexpr double kHour = 3600;
  if (!(s > 0)) return Duration(0);
  return Duration(static_cast<int64_t>(std::min(s, kHour) * 1e9));
}

// The JSON answer of a bridge operation's result.
template <class T>
Response answer(const base::Result<T>& r) {
  if (!r) return Refuse(r.error());
  if constexpr (std::is_void_v<T>) {
    return Ok();
  } else {
    return Reply(200, base::Json(*r));
  }
}

// A route that needs the bridge: without one it refuses.
using BleOp = std::function<Response(ble::Bridge&, const BleBody&, const base::Ctx&)>;
Routes::Handler withBridge(BleOp op) {
  return [op = std::move(op)](const Api& api, const Request& req) {
    if (!api.BLE) return Refuse(ErrNoBridge);
    auto body = DecodeBody<BleBody>(req.body);
    if (!body) return Refuse(base::codes::kRequest, body.error());
    return op(*api.BLE, *body, req.ctx);
  };
}

Response state(const Api& api) {
  if (!api.BLE) return Reply(200, base::Json{{"supported", false}});
  return Reply(200, base::Json(api.BLE->GetState()));
}

Response write(ble::Bridge& b, const BleBody& req) {
  // Every item is decoded before the first is written: a bad one writes nothing.
  std::vector<std::string> items;
  items.reserve(req.Data.size());
  for (size_t i = 0; i < req.Data.size(); ++i) {
    auto item = base::DecodeBase64(req.Data[i]);
    if (!item) return Refuse(base::codes::kRequest, base::Error::Wrap(item.error(), fmt::format("data[{}]", i)));
    items.push_back(std::move(*item));
  }
  return answer(b.Write(req.Conn, req.Service, req.Char, items));
}

Response read(ble::Bridge& b, const BleBody& req) {
  auto data = b.Read(req.Conn, req.Service, req.Char);
  if (!data) return Refuse(data.error());
  return Reply(200, base::Json{{"data", base::EncodeBase64(*data)}});
}

}  // namespace

void AddBleRoutes(Routes& r) {
  r.Get("/api/ble/state", state);
  r.Get("/api/ble/devices",
        [](const Api& api) { return api.BLE ? Reply(200, base::Json(api.BLE->Devices())) : Refuse(ErrNoBridge); });
  r.PostRaw("/api/ble/scan",
            withBridge([](auto& b, auto& req, auto&) { return answer(b.Scan(seconds(req.Seconds))); }));
  r.PostRaw("/api/ble/scan/stop", withBridge([](auto& b, auto&, auto&) {
              b.StopScan();
              return Ok();
            }));
  r.PostRaw("/api/ble/connect",
            withBridge([](auto& b, auto& req, auto& ctx) { return answer(b.Connect(ctx, req.ID)); }));
  r.PostRaw("/api/ble/close", withBridge([](auto& b, auto& req, auto&) {
              b.Disconnect(req.Conn);
              return Ok();
            }));
  r.PostRaw("/api/ble/read", withBridge([](auto& b, auto& req, auto&) { return read(b, req); }));
  r.PostRaw("/api/ble/write", withBridge([](auto& b, auto& req, auto&) { return write(b, req); }));
  r.PostRaw("/api/ble/subscribe",
            withBridge([](auto& b, auto& req, auto&) { return answer(b.Subscribe(req.Conn, req.Service, req.Char)); }));
  r.PostRaw("/api/ble/events", withBridge([](auto& b, auto& req, auto& ctx) -> Response {
              auto batch = b.Events(ctx, req.Conn, req.After, seconds(req.Wait));
              if (!batch) return {};  // the client has gone: nobody reads an answer
              return Reply(200, base::Json(*batch));
            }));
}

}  // namespace desktop
