// The Bluetooth bridge through the real program over loopback HTTP: in the
// echo build, whose one device repeats what is written to it, and in the
// demo build among the simulated devices.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "echo_device.h"
#include "fakes/ble/blufi.h"
#include "fakes/ble/card.h"
#include "fakes/ble/sim_radio.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/http_conn.h"
#include "support/temp_dir.h"

namespace {

using base::Json;

// Twenty long polls hold twenty of the listener's workers for as long as
// they wait; the other routes must still be answered meanwhile, and one
// notification must wake them all.
TEST(BleAPITest, LongPollsDoNotStarveOtherRoutes) {
  support::TempDir tmp("ble-api-test");
  // No community site: a closed port ends the update check at once.
  App app(BuildPath(ECHO_BIN), tmp.Path() + "/state", "http://127.0.0.1:9");
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.state()["ble"], true);
  EXPECT_EQ(app.get("/api/ble/state"), Json({{"supported", true}, {"ready", false}, {"scanning", false}}));

  ASSERT_EQ(app.post("/api/ble/scan", {{"seconds", 3}}).json(), Json({{"ok", true}}));
  Json devices;
  ASSERT_TRUE(support::WaitFor([&] {
    devices = app.get("/api/ble/devices")["devices"];
    return !devices.empty();
  }));
  EXPECT_EQ(devices[0]["name"], echo::kName);
  const Json connected = app.post("/api/ble/connect", {{"id", echo::kAddress}}).json();
  ASSERT_EQ(connected, Json({{"conn", 1}, {"name", echo::kName}, {"mtu", echo::kMTU}, {"services", {echo::kService}}}));
  const Json link = {{"conn", 1}, {"service", echo::kService}, {"char", echo::kChar}};
  ASSERT_EQ(app.post("/api/ble/subscribe", link).json(), Json({{"ok", true}}));

  constexpr int kPollers = 20;
  const std::string body = Json({{"conn", 1}, {"after", 0}, {"wait", 25}}).dump();
  const std::string poll = "POST /api/ble/events HTTP/1.1\r\nHost: " + app.address() +
                           "\r\nX-Plays-Token: " + app.token() + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  std::atomic<int> sent{0}, answered{0};
  std::vector<Json> answers(kPollers);
  std::vector<std::thread> pollers;
  for (int i = 0; i < kPollers; i++) {
    pollers.emplace_back([&, i] {
      support::HttpConn conn(app.address());
      const bool ok = conn.Send(poll);
      ++sent;
      auto raw = ok ? conn.Read(std::chrono::seconds(60)) : std::nullopt;
      ++answered;
      if (raw) answers[i] = parseReply(*raw).json();
    });
  }
  EXPECT_TRUE(support::WaitFor([&] { return sent == kPollers; }));

  // Other routes, one after another, while every poll still waits.
  // (Failures here go on to the write, which lets the pollers go.)
  for (int i = 0; i < 30; i++) {
    Reply r = app.call("GET", "/api/state");
    EXPECT_EQ(r.status, 200) << "request " << i;
    EXPECT_EQ(answered, 0) << "a poll ended before anything was notified";
    if (r.status != 200 || answered != 0) break;
  }
  EXPECT_EQ(app.post("/api/ble/read", link).json(), Json({{"data", base::EncodeBase64("echo")}}));
  EXPECT_EQ(answered, 0);

  // One write, echoed as one notification, answers every poll.
  Json write = link;
  write["data"] = Json::array({base::EncodeBase64("ping")});
  EXPECT_EQ(app.post("/api/ble/write", write).json(), Json({{"ok", true}}));
  for (auto& t : pollers) t.join();
  const Json event = {
      {"seq", 1}, {"service", echo::kService}, {"char", echo::kChar}, {"data", base::EncodeBase64("ping")}};
  for (int i = 0; i < kPollers; i++) {
    EXPECT_EQ(answers[i], Json({{"events", {event}}, {"connected", true}})) << "poller " << i;
  }

  EXPECT_EQ(app.post("/api/ble/close", {{"conn", 0}}).json(), Json({{"ok", true}}));
  EXPECT_EQ(app.post("/api/ble/events", {{"conn", 1}, {"wait", 25}}).json(),
            Json({{"events", Json::array()}, {"connected", false}}));
}

// The demo build's radio: the simulated devices listed as they advertise, a
// card's reply to a setting delivered to a waiting poll, a connect that ends
// the previous link, and a device that drops its link.
TEST(BleAPITest, SimulatedDevices) {
  namespace card = fakes::ble::card;
  namespace blufi = fakes::ble::blufi;
  support::TempDir tmp("ble-api-test");
  App app(BuildPath(DEMO_BIN), tmp.Path() + "/state", "http://127.0.0.1:9");
  ASSERT_TRUE(app.ok());

  // The longest scan there is, so that only the connect below can end it.
  ASSERT_EQ(app.post("/api/ble/scan", {{"seconds", 60}}).json(), Json({{"ok", true}}));
  Json devices;
  ASSERT_TRUE(support::WaitFor([&] {
    devices = app.get("/api/ble/devices")["devices"];
    return devices.size() == 4;
  }));
  EXPECT_EQ(
      devices[1],
      Json(
          {{"id", "24:0A:C4:5E:11:03"}, {"name", "VRAN-5C0FFEE12345"}, {"rssi", -58}, {"services", {card::kService}}}));

  const Json connected = app.post("/api/ble/connect", {{"id", "24:0A:C4:5E:11:03"}}).json();
  ASSERT_EQ(connected["services"], Json({card::kService})) << connected;
  // The connect ended the scan; the state says so once the radio has
  // stopped, long before the scan would have run out by itself.
  EXPECT_TRUE(support::WaitFor([&] { return app.get("/api/ble/state")["scanning"] == false; }))
      << app.get("/api/ble/state");
  const Json notify = {{"conn", 1}, {"service", card::kService}, {"char", card::kNotifyChar}};
  ASSERT_EQ(app.post("/api/ble/subscribe", notify).json(), Json({{"ok", true}}));
  auto poll = std::async(std::launch::async, [&] {
    return app.post("/api/ble/events", {{"conn", 1}, {"after", 0}, {"wait", 20}}).json();
  });
  // A text setting in one frame: version 1, type 1, little-endian length.
  const std::string setting = R"({"nickname":"Bren"})";
  std::string frame = {1, 1, static_cast<char>(setting.size()), 0};
  Json write = {{"conn", 1}, {"service", card::kService}, {"char", card::kCommand}};
  write["data"] = Json::array({base::EncodeBase64(frame + setting)});
  ASSERT_EQ(app.post("/api/ble/write", write).json(), Json({{"ok", true}}));
  const Json reply = {{"seq", 1},
                      {"service", card::kService},
                      {"char", card::kNotifyChar},
                      {"data", base::EncodeBase64(std::string{1, 1})}};
  EXPECT_EQ(poll.get(), Json({{"events", {reply}}, {"connected", true}}));

  // The BluFi device takes over; the card's connection is stale.
  const Json second = app.post("/api/ble/connect", {{"id", "24:0A:C4:5E:11:02"}}).json();
  ASSERT_EQ(second["conn"], 2) << second;
  Json stale = notify;
  stale["char"] = card::kIdentity;
  EXPECT_EQ(app.post("/api/ble/read", stale).json()["code"], "ble_disconnected");

  // A control frame asking the device to end the link.
  const Json link = {{"conn", 2}, {"service", blufi::kService}, {"char", blufi::kWriteChar}};
  Json bye = link;
  bye["data"] = Json::array({base::EncodeBase64(std::string{blufi::kCtrlDisconnectBle << 2, 0, 0, 0})});
  ASSERT_EQ(app.post("/api/ble/write", bye).json(), Json({{"ok", true}}));
  EXPECT_EQ(app.post("/api/ble/events", {{"conn", 2}, {"after", 0}, {"wait", 20}}).json(),
            Json({{"events", Json::array()}, {"connected", false}}));
  EXPECT_EQ(app.post("/api/ble/write", bye).json()["code"], "ble_disconnected");
  EXPECT_EQ(app.post("/api/ble/close", {{"conn", 2}}).json(), Json({{"ok", true}}));
}

// The demo build without its radio runs as a computer without Bluetooth.
TEST(BleAPITest, NoRadio) {
  support::TempDir tmp("ble-api-test");
  setenv(fakes::ble::kSimBluetoothEnv, "off", 1);
  App app(BuildPath(DEMO_BIN), tmp.Path() + "/state", "http://127.0.0.1:9");
  unsetenv(fakes::ble::kSimBluetoothEnv);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.state()["ble"], false);
  EXPECT_EQ(app.get("/api/ble/state")["supported"], false);
  const Reply scan = app.post("/api/ble/scan", {{"seconds", 5}});
  EXPECT_EQ(scan.status, 400);
  EXPECT_EQ(scan.json()["code"], "ble_unavailable");
}

}  // namespace
