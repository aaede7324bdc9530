// The pictures the card takes: the avatar PNG encoder (decoded back with
// node's zlib), the baseline-JPEG check, the quality search for the
// full-screen picture, and the crop geometry.

import assert from 'node:assert/strict';
import {describe, it} from 'node:test';
import {crc32, inflateSync} from 'node:zlib';

import {dragBy, drawCrop, keyCrop, newCrop, placement, wheelZoom} from '../../web/lib/card-crop.js';
import {checkBaseline, encodeFullscreen, QUALITIES, TooBigError} from '../../web/lib/card-jpeg.js';
import {encodeAvatarPng} from '../../web/lib/card-png.js';

import {fixture, rgbPng} from './fixtures/card-pictures.mjs';

const W = 96;
const H = 156;

// RGBA pixels from `pixel(x, y)` = [r, g, b, a].
function rgba(pixel) {
  const out = new Uint8ClampedArray(W * H * 4);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) out.set(pixel(x, y), (y * W + x) * 4);
  }
  return out;
}

// The chunks of a PNG, each CRC checked.
function chunks(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const b = Buffer.from(png);
  const out = [];
  for (let at = 8; at < b.length;) {
    const len = b.readUInt32BE(at);
    const type = b.toString('latin1', at + 4, at + 8);
    assert.equal(b.readUInt32BE(at + 8 + len), crc32(b.subarray(at + 4, at + 8 + len)), `CRC of ${type}`);
    out.push({type, data: b.subarray(at + 8, at + 8 + len)});
    at += 12 + len;
  }
  return out;
}

describe('the avatar PNG', () => {
  it('is a valid 96 × 156 RGB PNG of 45,152 bytes whose rows decode to the pixels over white', () => {
    // Opaque, transparent, half and nearly transparent pixels in bands.
    const pixel = (x, y) => {
      if (y < 40) return [x * 2, y * 5, 200, 255];
      if (y < 80) return [10, 20, 30, 0];
      if (y < 120) return [0, 100, 255, 128];
      return [255, 0, 0, 1];
    };
    const png = encodeAvatarPng(rgba(pixel));
    assert.equal(png.length, 45152);
    const list = chunks(png);
    assert.deepEqual(list.map((c) => c.type), ['IHDR', 'IDAT', 'IEND']);
    assert.deepEqual([...list[0].data], [0, 0, 0, 96, 0, 0, 0, 156, 8, 2, 0, 0, 0]);
    // zlib checks the Adler-32 as it inflates.
    const raw = inflateSync(list[1].data);
    assert.equal(raw.length, 156 * (1 + 96 * 3));
    const at = (x, y) => [...raw.subarray(y * 289 + 1 + x * 3, y * 289 + 4 + x * 3)];
    assert.equal(raw[0], 0);
    assert.equal(raw[289 * 155], 0);
    assert.deepEqual(at(7, 3), [14, 15, 200]);
    assert.deepEqual(at(50, 60), [255, 255, 255]);
    // round(c × 128/255 + 255 × 127/255)
    assert.deepEqual(at(0, 100), [127, 177, 255]);
    assert.deepEqual(at(95, 155), [255, 254, 254]);
  });

  it('matches an independently written encoder byte for byte on an opaque picture', () => {
    const colour = (x, y) => [(x * 7) & 0xff, (y * 3) & 0xff, (x + y) & 0xff];
    const png = encodeAvatarPng(rgba((x, y) => [...colour(x, y), 255]));
    assert.deepEqual(Buffer.from(png), Buffer.from(rgbPng(W, H, colour)));
    // The length depends on the size alone.
    assert.equal(encodeAvatarPng(rgba(() => [0, 0, 0, 0])).length, png.length);
    assert.throws(() => encodeAvatarPng(new Uint8ClampedArray(10)), /does not match/);
  });
});

// A JPEG's headers up to its scan: `frame` is the frame marker and its
// numbers; `before` puts segments ahead of it; `size` pads with scan data.
function jpeg({frame = 0xc0, precision = 8, width = 240, height = 320, before = [], size = 0} = {}) {
  const seg = (m, body) => [0xff, m, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body];
  const bytes = [0xff, 0xd8, ...before.flat()];
  if (frame !== null) {
    bytes.push(...seg(frame, [precision, height >> 8, height & 0xff, width >> 8, width & 0xff, 1, 1, 0x11, 0]));
  }
  bytes.push(...seg(0xda, [1, 1, 0, 0, 63, 0]));
  // Scan data that holds a marker-like pair, which must not be read as one.
  const scan = [0x12, 0xff, 0x00, 0xff, 0xc2];
  while (bytes.length + scan.length + 2 <= size) bytes.push(...scan);
  while (bytes.length + 2 < size) bytes.push(0x12);
  bytes.push(0xff, 0xd9);
  return Uint8Array.from(bytes);
}

const APP0 = [0xff, 0xe0, 0x00, 0x04, 0x4a, 0x46];
const DHT = [0xff, 0xc4, 0x00, 0x03, 0x00];

describe('the baseline check', () => {
  it('accepts baseline pictures of 240 × 320 and names what is wrong with the rest', () => {
    const cases = [
      // [what, bytes, error or null]
      ['baseline file', fixture('card-240x320.jpg'), null],
      ['detailed baseline file', fixture('card-240x320-detailed.jpg'), null],
      ['progressive file', fixture('card-240x320-progressive.jpg'), 'not baseline'],
      ['headers', jpeg({before: [APP0, DHT]}), null],
      ['fill bytes and a restart marker before the frame', jpeg({before: [[0xff, 0xff, 0xff, 0xd0], APP0]}), null],
      ['markers 0xC8 and 0xCC are not frames', jpeg({before: [[0xff, 0xc8, 0, 2], [0xff, 0xcc, 0, 2]]}), null],
      ['progressive frame', jpeg({frame: 0xc2}), 'not baseline'],
      ['extended frame', jpeg({frame: 0xc1}), 'not baseline'],
      ['lossless frame', jpeg({frame: 0xc3}), 'not baseline'],
      ['arithmetic frame', jpeg({frame: 0xc9}), 'not baseline'],
      ['landscape', jpeg({width: 320, height: 240}), 'wrong size'],
      ['12-bit', jpeg({precision: 12}), 'wrong size'],
      ['no frame', jpeg({frame: null, before: [APP0]}), 'no baseline frame'],
      [
        'a segment running past the end', Uint8Array.of(0xff, 0xd8, 0xff, 0xc0, 0x00, 0x11, 8, 1, 64),
        'no baseline frame'
      ],
      [
        'a length under 2', Uint8Array.of(0xff, 0xd8, 0xff, 0xe0, 0x00, 0x01, ...jpeg().subarray(2)),
        'no baseline frame'
      ],
      ['PNG', rgbPng(4, 4), 'not a JPEG'],
      ['empty', new Uint8Array(0), 'not a JPEG'],
    ];
    for (const [what, bytes, want] of cases) {
      if (want === null)
        assert.doesNotThrow(() => checkBaseline(bytes), what);
      else
        assert.throws(() => checkBaseline(bytes), {message: want}, what);
    }
  });
});

describe('the full-screen picture', () => {
  // An encoder giving, per quality, a baseline picture of the listed size.
  function encoder(sizes, make = (size) => jpeg({size})) {
    const asked = [];
    const encode = async (q) => {
      asked.push(q);
      return make(sizes[QUALITIES.indexOf(q)]);
    };
    return {encode, asked};
  }

  it('stops at the first quality of at most 28 KiB, else keeps the smallest', async () => {
    const cases = [
      // [sizes per quality, qualities asked, size kept]
      [[20000, 15000, 10000, 8000], [0.68], 20000],
      [[60000, 40000, 28672, 20000], [0.68, 0.58, 0.48], 28672],
      [[90000, 70000, 50000, 40000], [0.68, 0.58, 0.48, 0.4], 40000],
      // A larger picture at a lower quality does not replace a smaller one.
      [[90000, 50000, 70000, 60000], [0.68, 0.58, 0.48, 0.4], 50000],
      [[200000, 150000, 126976, 130000], [0.68, 0.58, 0.48, 0.4], 126976],
    ];
    for (const [sizes, asked, kept] of cases) {
      const e = encoder(sizes);
      const out = await encodeFullscreen(e.encode);
      assert.deepEqual([e.asked, out.length], [asked, kept], String(sizes));
    }
  });

  it('refuses a picture over 124 KiB at every quality, and an encoder that never makes a baseline picture',
     async () => {
       const big = encoder([300000, 200000, 150000, 126977]);
       await assert.rejects(encodeFullscreen(big.encode), (e) => e instanceof TooBigError && e.size === 126977);
       const progressive = encoder([9000, 8000, 7000, 6000], (size) => jpeg({frame: 0xc2, size}));
       await assert.rejects(encodeFullscreen(progressive.encode), {message: 'not baseline'});
       assert.deepEqual(progressive.asked, QUALITIES);
       // One bad result among good ones is passed over.
       const once = encoder([9000, 40000, 30000, 29000], (size) => jpeg({frame: size === 9000 ? 0xc2 : 0xc0, size}));
       assert.equal((await encodeFullscreen(once.encode)).length, 29000);
     });
});

describe('the crop', () => {
  it('covers the frame at zoom 1, zooms about the centre and shifts by fractions of the frame', () => {
    const cases = [
      // [bitmap, frame, crop, placement]
      [[1000, 500], [96, 156], {zoom: 1, x: 0, y: 0}, {x: -108, y: 0, w: 312, h: 156}],
      [[300, 400], [240, 320], {zoom: 1, x: 0, y: 0}, {x: 0, y: 0, w: 240, h: 320}],
      [[300, 400], [240, 320], {zoom: 2, x: 0, y: 0}, {x: -120, y: -160, w: 480, h: 640}],
      [[300, 400], [480, 640], {zoom: 1, x: 0.25, y: -0.5}, {x: 120, y: -320, w: 480, h: 640}],
      [[100, 1000], [240, 320], {zoom: 1, x: 0, y: 0}, {x: 0, y: -1040, w: 240, h: 2400}],
    ];
    for (const [[bw, bh], [fw, fh], crop, want] of cases) assert.deepEqual(placement(bw, bh, fw, fh, crop), want);
  });

  it('draws on white with smoothing, where the placement says', () => {
    const calls = [];
    const ctx = {
      fillRect: (...a) => calls.push(['fill', ctx.fillStyle, ...a]),
      drawImage: (img, ...a) =>
          calls.push(['draw', img.id, ctx.imageSmoothingEnabled, ctx.imageSmoothingQuality, ...a]),
    };
    drawCrop(ctx, {id: 'bitmap', width: 1000, height: 500}, 192, 312, {zoom: 1.5, x: 0.1, y: 0});
    assert.deepEqual(calls, [
      ['fill', '#ffffff', 0, 0, 192, 312],
      ['draw', 'bitmap', true, 'high', (192 - 936) / 2 + 19.2, (312 - 468) / 2, 936, 468],
    ]);
  });

  it('zooms by 1.06 a wheel notch or key within 1 to 4, and moves by keys and drags', () => {
    let c = newCrop();
    c = wheelZoom(c, -100);
    assert.equal(c.zoom, 1.06);
    assert.equal(wheelZoom(c, 100).zoom, 1);
    assert.equal(wheelZoom(wheelZoom(c, 100), 100).zoom, 1);
    assert.equal(wheelZoom({...c, zoom: 3.9}, -1).zoom, 4);
    assert.equal(wheelZoom(c, 0), c);

    const keys = [
      // [key, shift, crop after, from {zoom 2, x 0, y 0}]
      ['ArrowLeft', false, {zoom: 2, x: -0.02, y: 0}],
      ['ArrowDown', true, {zoom: 2, x: 0, y: 0.1}],
      ['+', false, {zoom: 2.12, x: 0, y: 0}],
      ['PageUp', false, {zoom: 2.12, x: 0, y: 0}],
      ['-', false, {zoom: 1.89, x: 0, y: 0}],
      ['PageDown', false, {zoom: 1.89, x: 0, y: 0}],
      ['Home', false, {zoom: 1, x: 0, y: 0}],
      ['a', false, null],
    ];
    for (const [key, shift, want] of keys) assert.deepEqual(keyCrop({zoom: 2, x: 0, y: 0}, key, shift), want, key);
    // Three steps right add up to a round figure.
    let r = newCrop();
    for (let i = 0; i < 3; i++) r = keyCrop(r, 'ArrowRight');
    assert.equal(r.x, 0.06);

    // A drag across half the shown canvas moves the picture by half the frame.
    assert.deepEqual(dragBy({zoom: 1, x: 0, y: 0}, 96, -39, 192, 312), {zoom: 1, x: 0.5, y: -0.125});
  });
});
