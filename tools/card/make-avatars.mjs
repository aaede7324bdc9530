// Writes the PLIM edition's eight built-in avatars as the editor previews
// them: web/solvenar/plim-avatars/avatar-01.svg … avatar-08.svg, 96 × 156
// like the card's avatar slot. Each is a plain figure (head, shoulders,
// hair) in its own colours, so that the eight are told apart at a glance.
//
//   node tools/card/make-avatars.mjs          writes the files
//   node tools/card/make-avatars.mjs --check  fails when a file differs

import {readFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const AVATAR_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web/solvenar/plim-avatars');

// [background, clothes, skin, hair, hair style, extra]
const LOOKS = [
  ['#20e47c', '#0b3d24', '#f2c9a0', '#2b1a10', 'short', ''],
  ['#5aa9ff', '#1b2f57', '#e8b58c', '#111111', 'long', ''],
  ['#f5b742', '#5a3b08', '#f6d3b0', '#7a3e12', 'bun', 'glasses'],
  ['#ff6b6b', '#4a1414', '#c98d62', '#1d1d1d', 'spiky', ''],
  ['#b48cff', '#2e1c57', '#f0c4a4', '#d9d9d9', 'short', 'glasses'],
  ['#3dd6d0', '#0c3e3c', '#8d5a3b', '#0d0d0d', 'curly', ''],
  ['#ff9ad5', '#5a1a40', '#f7d8bf', '#e0a23c', 'long', 'cap'],
  ['#9aa0a6', '#24272c', '#e2ad84', '#3a2a20', 'bald', 'beard'],
];

const HAIR = {
  short: (c) => `<path d="M26 58 Q26 30 48 30 Q70 30 70 58 Q64 44 48 44 Q32 44 26 58Z" fill="${c}"/>`,
  long: (c) =>
      `<path d="M24 84 L24 56 Q24 28 48 28 Q72 28 72 56 L72 84 L64 84 L64 52 Q48 42 32 52 L32 84Z" fill="${c}"/>`,
  bun: (c) => `<circle cx="48" cy="24" r="10" fill="${
      c}"/><path d="M26 58 Q26 32 48 32 Q70 32 70 58 Q60 42 48 42 Q36 42 26 58Z" fill="${c}"/>`,
  spiky: (c) => `<path d="M26 56 L28 36 L36 42 L40 28 L48 38 L56 28 L60 42 L68 36 L70 56 Q48 40 26 56Z" fill="${c}"/>`,
  curly: (c) => [[28, 44], [34, 34], [44, 30], [54, 30], [62, 34], [68, 44]]
                    .map(([x, y]) => `<circle cx="${x}" cy="${y}" r="9" fill="${c}"/>`)
                    .join(''),
  bald: () => '',
};

const EXTRAS = {
  '': () => '',
  glasses: () =>
      '<g fill="none" stroke="#111" stroke-width="2"><circle cx="40" cy="60" r="6"/><circle cx="56" cy="60" r="6"/>' +
      '<path d="M46 60 L50 60"/></g>',
  cap: () => '<path d="M24 48 Q24 26 48 26 Q72 26 72 48Z" fill="#24272c"/>' +
      '<rect x="48" y="44" width="30" height="6" rx="3" fill="#24272c"/>',
  beard: (hair) => `<path d="M30 62 Q32 86 48 88 Q64 86 66 62 Q60 76 48 76 Q36 76 30 62Z" fill="${hair}"/>`,
};

export function avatarSvg(i) {
  const [bg, clothes, skin, hair, style, extra] = LOOKS[i];
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" width="96" height="156" viewBox="0 0 96 156">`,
    `<rect width="96" height="156" fill="${bg}"/>`,
    `<path d="M8 156 L8 130 Q8 104 36 100 L60 100 Q88 104 88 130 L88 156Z" fill="${clothes}"/>`,
    `<rect x="40" y="84" width="16" height="20" fill="${skin}"/>`,
    `<ellipse cx="48" cy="62" rx="22" ry="26" fill="${skin}"/>`,
    HAIR[style](hair),
    `<circle cx="40" cy="60" r="2.5" fill="#111"/><circle cx="56" cy="60" r="2.5" fill="#111"/>`,
    `<path d="M40 74 Q48 80 56 74" fill="none" stroke="#111" stroke-width="2" stroke-linecap="round"/>`,
    EXTRAS[extra](hair),
    `<text x="88" y="20" text-anchor="end" font-family="sans-serif" font-size="12" font-weight="700" fill="#0c0c0d">${
        String(i + 1).padStart(2, '0')}</text>`,
    `</svg>\n`,
  ].join('');
}

export function avatarFiles() {
  return LOOKS.map((_, i) => [`avatar-${String(i + 1).padStart(2, '0')}.svg`, avatarSvg(i)]);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const check = process.argv.includes('--check');
  let stale = 0;
  for (const [name, svg] of avatarFiles()) {
    const file = path.join(AVATAR_DIR, name);
    if (!check) {
      writeFileSync(file, svg);
      continue;
    }
    let have = '';
    try {
      have = readFileSync(file, 'utf8');
    } catch {
      // A missing file is out of date.
    }
    if (have !== svg) {
      console.error(`${file} is out of date: run node tools/card/make-avatars.mjs`);
      stale++;
    }
  }
  if (stale) process.exit(1);
}
