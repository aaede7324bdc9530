// The card editor's data files are what their generators make: the charset
// of the card's font and the PLIM edition's eight avatars.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';

import {AVATAR_DIR, avatarFiles} from '../../tools/card/make-avatars.mjs';
import {charset, CHARSET_FILE, EXTRA} from '../../tools/card/make-charset.mjs';
import {PLIM_AVATARS} from '../../web/lib/card-rules.js';

describe('the card\'s data files', () => {
  it('charset.txt holds printable ASCII, the GB 2312 ideographs and the extra signs, once each on one line', () => {
    const text = readFileSync(CHARSET_FILE, 'utf8');
    assert.equal(text, charset(), 'run node tools/card/make-charset.mjs');
    const chars = [...text];
    assert.equal(new Set(chars).size, chars.length);
    assert.equal(chars.length, 95 + 6763 + EXTRA.length);
    assert.ok(!/[\r\n]/.test(text));
    for (const c of ['~', ' ', '啊', '齄', '探', '索', '㛃', '、', '～']) assert.ok(chars.includes(c), c);
    // Full-width punctuation with a plain replacement is not in the font.
    for (const c of ['，', '？', '：', '；', '“', '”', '‘', '’', '\t', '\u00a0']) assert.ok(!chars.includes(c), c);
  });

  it('has the eight built-in avatars, 96 × 156 each', () => {
    const files = avatarFiles();
    assert.deepEqual(files.map(([name]) => name.replace('.svg', '')), PLIM_AVATARS);
    for (const [name, svg] of files) {
      assert.equal(readFileSync(path.join(AVATAR_DIR, name), 'utf8'), svg, 'run node tools/card/make-avatars.mjs');
      assert.match(svg, /^<svg [^>]*width="96" height="156"/);
    }
    assert.equal(new Set(files.map(([, svg]) => svg)).size, 8);
  });
});
