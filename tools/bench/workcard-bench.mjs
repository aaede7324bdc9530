// Sending a full-screen picture to the simulated card through the bridge:
// the time from the first write to the card's confirmation, printed next to
// what the transfer needs at the link's MTU (bytes, GATT writes) and the
// bridge calls it made next to the fewest the exchange allows. The same
// picture is also sent with the pieces of the smallest MTU, as the peer
// figure of the same run. Not a test.
//
//   node tools/bench/workcard-bench.mjs [runs]   (binaries from $SOLVENAR_BUILD, default build/)

import {until} from '../../tests/e2e/harness.mjs';
import {Demo} from '../../tests/js/ble-demo.mjs';
import {fixture} from '../../tests/js/fixtures/card-pictures.mjs';
import {utf8} from '../../web/solvenar-ble/util.js';
import {chunkSize, frame, streamFrames, TYPE_CONFIG, TYPE_IMAGE, WorkCardClient} from '../../web/solvenar-ble/workcard.js';

const runs = Number(process.argv[2] || 5);
const CARD = {
  id: '24:0A:C4:5E:11:03',
  name: 'VRAN-5C0FFEE12345'
};
const PICTURE = 'card-240x320-detailed.jpg';
const BATCHES = 50;

// Every bridge call but the long poll that carries the replies.
const trips = [];
const realFetch = globalThis.fetch;
globalThis.fetch = async (url, init) => {
  const route = String(url).split('/api/ble/')[1];
  if (route && route !== 'events') {
    const items = route === 'write' ? JSON.parse(init.body).data.map((d) => Buffer.from(d, 'base64').length) : [];
    trips.push({route, items});
  }
  return realFetch(url, init);
};

// What sending the picture needs at an MTU: the mode switch and the
// picture's frames, in bytes and in GATT writes (a piece never spans two
// frames), and the fewest bridge calls the exchanges allow: each writes its
// pieces in batches of a fiftieth of them (at least one piece per batch).
function needs(picture, mtu) {
  const size = chunkSize(mtu);
  const exchanges =
      [[frame(TYPE_CONFIG, utf8(JSON.stringify({img_mode: 'fullscreen'})))], streamFrames(TYPE_IMAGE, picture)];
  let bytes = 0, pieces = 0, calls = 0;
  for (const frames of exchanges) {
    const n = frames.reduce((sum, f) => sum + Math.ceil(f.length / size), 0);
    bytes += frames.reduce((sum, f) => sum + f.length, 0);
    pieces += n;
    calls += Math.ceil(n / Math.max(1, Math.floor(n / BATCHES)));
  }
  return {bytes, pieces, calls};
}

async function sendOnce(client, picture) {
  trips.length = 0;
  const start = performance.now();
  await client.sendFullscreen(picture, false);
  const writes = trips.filter((t) => t.route === 'write');
  const items = writes.flatMap((t) => t.items);
  return {
    ms: performance.now() - start,
    calls: trips.length,
    pieces: items.length,
    bytes: items.reduce((a, b) => a + b, 0),
  };
}

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const demo = new Demo();
try {
  await demo.start(5);
  await demo.bridge.scan(10);
  await until(async () => (await demo.bridge.devices()).devices.some((d) => d.id === CARD.id), 'the card heard');
  const conn = await demo.bridge.connect(CARD.id);
  const client = new WorkCardClient(conn);
  await client.connect(CARD.name);
  const picture = fixture(PICTURE);
  const linkMtu = conn.mtu;
  console.log(`picture ${PICTURE}: ${picture.length} bytes; link MTU ${linkMtu}`);

  for (const mtu of [linkMtu, 23]) {
    conn.mtu = mtu;
    const need = needs(picture, mtu);
    const times = [];
    for (let run = 1; run <= runs; run++) {
      const got = await sendOnce(client, picture);
      times.push(got.ms);
      console.log(`  MTU ${String(mtu).padStart(3)} run ${run}: ${got.ms.toFixed(1).padStart(7)} ms  bytes ${
          got.bytes} (need ${need.bytes})  GATT writes ${got.pieces} (need ${need.pieces})  bridge calls ${
          got.calls} (fewest ${need.calls})`);
    }
    const ms = median(times);
    const rate = (picture.length / 1024) / (ms / 1000);
    console.log(`MTU ${mtu}: median ${ms.toFixed(1)} ms (${rate.toFixed(0)} KiB/s) for ${need.bytes} bytes in ${
        need.pieces} GATT writes of at most ${chunkSize(mtu)} bytes (picture ${picture.length} bytes)`);
  }
  conn.close();
} finally {
  await demo.stop();
}
