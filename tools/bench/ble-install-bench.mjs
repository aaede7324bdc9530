// Wireless install through the bridge: the time from "connect" to the
// simulated installer acknowledging an install order, split into the
// bridge's round trips. Each run prints its round trips (the long poll
// that carries notifications runs beside them and is left out), their
// count next to the count the protocol needs, and each one's time next to
// the 10 ms bound. Not a test.
//
//   node tools/bench/ble-install-bench.mjs [runs]   (binaries from $SOLVENAR_BUILD, default build/)

import {Demo, INSTALLER_ID, LAB} from '../../tests/js/ble-demo.mjs';
import {CONTROL, installPayload, RecoveryClient, SERVICE, TRANSFER_INSTALL} from '../../web/solvenar-ble/recovery.js';

const runs = Number(process.argv[2] || 5);
const BOUND_MS = 10;
const CHUNK = 45;

// What one install order costs in round trips: the connect; the info read,
// the two subscriptions and the status read of the client's connect; the
// status check before the order; the transfer's begin, chunks and commit.
function neededRoundTrips(url) {
  const payload = 40 + new TextEncoder().encode(url).length;
  return 1 + 4 + 1 + 2 + Math.ceil(payload / CHUNK);
}

// Records every bridge call but the long poll.
const trips = [];
const realFetch = globalThis.fetch;
globalThis.fetch = async (url, init) => {
  const route = String(url).split('/api/ble/')[1];
  if (!route || route === 'events') return realFetch(url, init);
  const start = performance.now();
  const res = await realFetch(url, init);
  const text = await res.text();
  const body = init && init.body ? JSON.parse(init.body) : {};
  trips.push({route, at: start, ms: performance.now() - start, first: body.data ? body.data[0] : ''});
  return new Response(text, {status: res.status, statusText: res.statusText, headers: res.headers});
};

function label(trip) {
  if (trip.route !== 'write') return trip.route;
  const cmd = Buffer.from(trip.first, 'base64')[0];
  return {0x0a: 'write begin', 0x0b: 'write chunk', 0x0c: 'write commit'}[cmd] || 'write';
}

const demo = new Demo();
let over = 0;
try {
  await demo.start(30);
  await demo.sync();
  const plan = await demo.readyPlan(await demo.playWith('firmware.bin'));
  await demo.hearInstaller();
  {
    // Wi-Fi outlives the link: join once, outside the measured runs.
    const conn = await demo.bridge.connect(INSTALLER_ID);
    const client = new RecoveryClient(conn);
    await client.connect();
    await client.joinWifi(LAB.ssid, LAB.password);
    conn.close();
  }
  const needed = neededRoundTrips(plan.url);
  const totals = [];
  for (let run = 1; run <= runs; run++) {
    trips.length = 0;
    const start = performance.now();
    const conn = await demo.bridge.connect(INSTALLER_ID);
    const client = new RecoveryClient(conn);
    await client.connect();
    await client.refreshStatus();
    await client.transfer(TRANSFER_INSTALL, installPayload(plan.appOffset, plan.size, plan.sha256, plan.url));
    const total = performance.now() - start;
    // The previous run's close may still be on its way: it is not this run's.
    const measured = trips.filter((t) => t.at >= start);
    totals.push(total);

    // Stop the download so that the device stays in install mode for the next run.
    await conn.write(SERVICE, CONTROL, Uint8Array.of(0x03));
    conn.close();

    console.log(`run ${run}: connect to order acknowledged ${total.toFixed(1)} ms`);
    console.log(`  round trips ${measured.length}  protocol needs ${needed}`);
    for (const t of measured) {
      const fits = t.ms <= BOUND_MS;
      if (!fits) over++;
      console.log(
          `  ${label(t).padEnd(14)} ${t.ms.toFixed(2).padStart(7)} ms  bound ${BOUND_MS} ms  ${fits ? 'ok' : 'OVER'}`);
    }
  }
  const sorted = [...totals].sort((a, b) => a - b);
  console.log(`median connect to order acknowledged: ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms over ${
      runs} runs; round trips over ${BOUND_MS} ms: ${over}`);
} finally {
  await demo.stop();
}
