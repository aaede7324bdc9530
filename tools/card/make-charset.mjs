// Writes web/solvenar/charset.txt: every character the card's font draws,
// on one line. The font holds the printable ASCII characters, the 6,763
// ideographs of GB 2312 (levels 1 and 2, in their code order) and a few
// signs and full-width marks; nothing else is drawn, so the editor refuses
// anything else before it reaches the card.
//
//   node tools/card/make-charset.mjs          writes the file
//   node tools/card/make-charset.mjs --check  fails when the file differs

import {readFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const CHARSET_FILE =
    path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web/solvenar/charset.txt');

// The signs and marks the font adds after the ideographs.
export const EXTRA = ['°', 'μ', '…', '″', '、', '。', '㛃', '！', '（', '）', '～'];

function ascii() {
  let s = '';
  for (let c = 0x20; c <= 0x7e; c++) s += String.fromCharCode(c);
  return s;
}

// GB 2312 puts its ideographs in rows 0xB0 to 0xF7 of 94 cells each; the
// last five cells of row 0xD7 are empty.
function gb2312Ideographs() {
  const gbk = new TextDecoder('gbk', {fatal: true});
  let s = '';
  for (let row = 0xb0; row <= 0xf7; row++) {
    for (let cell = 0xa1; cell <= 0xfe; cell++) {
      if (row === 0xd7 && cell > 0xf9) continue;
      s += gbk.decode(Uint8Array.of(row, cell));
    }
  }
  return s;
}

export function charset() {
  return ascii() + gb2312Ideographs() + EXTRA.join('');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const want = charset();
  if (process.argv.includes('--check')) {
    const have = readFileSync(CHARSET_FILE, 'utf8');
    if (have !== want) {
      console.error(`${CHARSET_FILE} is out of date: run node tools/card/make-charset.mjs`);
      process.exit(1);
    }
  } else {
    writeFileSync(CHARSET_FILE, want);
    console.log(`${CHARSET_FILE}: ${[...want].length} characters`);
  }
}
