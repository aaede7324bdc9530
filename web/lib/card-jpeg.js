// The full-screen picture as the card firmware decodes it: a baseline
// (SOF0) JPEG of 240 × 320, at most 124 KiB. The browser's encoder is tried
// at falling qualities until the picture is small enough.

import {FULL_GOOD_BYTES, FULL_MAX_BYTES, TARGETS} from './card-rules.js';

export const QUALITIES = Object.freeze([0.68, 0.58, 0.48, 0.4]);

// Frame markers of the other coding processes; 0xC4 (Huffman tables), 0xC8
// (reserved) and 0xCC (arithmetic conditioning) are not frames.
function otherFrame(m) {
  return m >= 0xc1 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc;
}

// Markers that stand alone, without a length.
function standalone(m) {
  return m === 0x01 || (m >= 0xd0 && m <= 0xd7);
}

// Throws "not a JPEG", "not baseline", "wrong size" or "no baseline frame";
// the headers are walked up to the start of the scan.
export function checkBaseline(data, width = TARGETS.full.width, height = TARGETS.full.height) {
  if (!data || data.length < 2 || data[0] !== 0xff || data[1] !== 0xd8) throw new Error('not a JPEG');
  let baseline = false;
  let at = 2;
  while (at < data.length) {
    while (at < data.length && data[at] !== 0xff) at++;
    while (at < data.length && data[at] === 0xff) at++;
    if (at >= data.length) break;
    const marker = data[at++];
    if (marker === 0xd9 || marker === 0xda) break;
    if (standalone(marker)) continue;
    if (at + 2 > data.length) break;
    const len = (data[at] << 8) | data[at + 1];
    if (len < 2 || at + len > data.length) break;
    if (otherFrame(marker)) throw new Error('not baseline');
    if (marker === 0xc0) {
      // Precision, then height and width.
      if (len < 7 || data[at + 2] !== 8 || ((data[at + 3] << 8) | data[at + 4]) !== height ||
          ((data[at + 5] << 8) | data[at + 6]) !== width) {
        throw new Error('wrong size');
      }
      baseline = true;
    }
    at += len;
  }
  if (!baseline) throw new Error('no baseline frame');
}

// A picture over what the card takes, at every quality.
export class TooBigError extends Error {
  constructor(size) {
    super(`the picture is ${size} bytes`);
    this.name = 'TooBigError';
    this.size = size;
  }
}

// `encode(quality)` resolves to JPEG bytes. Qualities are tried in turn and
// the smallest baseline result is kept; the first one of at most 28 KiB ends
// the search. A result that is not a baseline picture of the right size is
// passed over; when none is, the last such failure is thrown.
export async function encodeFullscreen(encode) {
  let best = null;
  let failure = null;
  for (const q of QUALITIES) {
    const bytes = await encode(q);
    try {
      checkBaseline(bytes);
    } catch (e) {
      failure = e;
      continue;
    }
    if (!best || bytes.length < best.length) best = bytes;
    if (bytes.length <= FULL_GOOD_BYTES) break;
  }
  if (!best) throw failure;
  if (best.length > FULL_MAX_BYTES) throw new TooBigError(best.length);
  return best;
}
