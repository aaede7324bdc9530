// Throughput of the Bluetooth library's frame cipher and checksums, in Node
// and in chromium, each printed next to Node's own crypto (and zlib's
// CRC-32) measured in the same run. The cipher runs frame by frame, as it
// does on the link (119 data bytes, one call per frame), and over one long
// buffer. Not a test.
//
//   node tools/bench/blufi-crypto-bench.mjs [megabytes]   (chromium from $CHROMIUM, default /usr/bin/chromium)

import nodeCrypto from 'node:crypto';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import {launchBrowser, repo} from '../../tests/e2e/harness.mjs';
import {aesCfb, crc16, crc32} from '../../web/solvenar-ble/crypto.js';

const MB = Number(process.argv[2] || 8);
const SIZE = MB * 1024 * 1024;
const FRAME = 119;

// MB/s of each of the library's routines over `data`, the best of three.
// Runs as it is in Node and, sent as text, in the page.
function measure({aesCfb, crc16, crc32}, data, key, iv, frame) {
  const rate = (fn) => {
    let best = Infinity;
    for (let i = 0; i < 3; i++) {
      const start = performance.now();
      fn();
      best = Math.min(best, performance.now() - start);
    }
    return data.length / (1024 * 1024) / (best / 1000);
  };
  const out = new Uint8Array(frame);
  return {
    rate,
    'aes-cfb frames': rate(() => {
      for (let at = 0; at < data.length; at += frame) aesCfb(data.subarray(at, at + frame), key, iv, false, out);
    }),
    'aes-cfb buffer': rate(() => aesCfb(data, key, iv, false)),
    'crc32': rate(() => crc32(data)),
    'crc16': rate(() => crc16(data)),
  };
}

const data = nodeCrypto.randomBytes(SIZE);
const key = nodeCrypto.randomBytes(16);
const iv = nodeCrypto.randomBytes(16);
const {rate, ...oursInNode} = measure({aesCfb, crc16, crc32}, data, key, iv, FRAME);
const node = {
  'aes-cfb frames': rate(() => {
    for (let at = 0; at < SIZE; at += FRAME) {
      nodeCrypto.createCipheriv('aes-128-cfb', key, iv).update(data.subarray(at, at + FRAME));
    }
  }),
  'aes-cfb buffer': rate(() => nodeCrypto.createCipheriv('aes-128-cfb', key, iv).update(data)),
  'crc32': rate(() => zlib.crc32(data)),
};

// The same measurement inside chromium, with the library served from the
// worktree to a page of its own.
async function inChromium() {
  const browser = await launchBrowser();
  try {
    const page = browser.context.pages()[0] || (await browser.context.newPage());
    const origin = 'http://bench.invalid';
    await page.route(origin + '/**', (route) => {
      const rel = new URL(route.request().url()).pathname;
      if (rel === '/') return route.fulfill({contentType: 'text/html', body: '<!doctype html><title>bench</title>'});
      const file = path.join(repo, 'web', rel);
      return route.fulfill({contentType: 'text/javascript', body: readFileSync(file)});
    });
    await page.goto(origin + '/');
    return await page.evaluate(async ({source, SIZE, FRAME}) => {
      const lib = await import('/solvenar-ble/crypto.js');
      const data = new Uint8Array(SIZE);
      for (let at = 0; at < SIZE; at += 65536) crypto.getRandomValues(data.subarray(at, at + 65536));
      const key = crypto.getRandomValues(new Uint8Array(16));
      const iv = crypto.getRandomValues(new Uint8Array(16));
      const {rate, ...figures} = (0, eval)('(' + source + ')')(lib, data, key, iv, FRAME);
      return figures;
    }, {source: measure.toString(), SIZE, FRAME});
  } finally {
    await browser.close();
  }
}

const oursInChromium = await inChromium();

// CRC-16 has no counterpart in Node: zlib's CRC-32 is its nearest peer.
const peerOf = {
  'aes-cfb frames': 'aes-cfb frames',
  'aes-cfb buffer': 'aes-cfb buffer',
  'crc32': 'crc32',
  'crc16': 'crc32'
};
console.log(`${MB} MB, frames of ${FRAME} bytes; MB/s (best of 3)`);
console.log('                  ours in Node   ours in chromium   peer: Node (crypto / zlib)');
for (const name of Object.keys(oursInNode)) {
  const peer = node[peerOf[name]];
  console.log(
      `${name.padEnd(16)} ${oursInNode[name].toFixed(1).padStart(12)} ${oursInChromium[name].toFixed(1).padStart(18)}` +
      `   ${peer.toFixed(1).padStart(10)} (${peerOf[name]})`);
}
