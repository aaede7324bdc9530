// Every machine code the program can report (src/base/codes.h) has its
// text in both languages, or is one whose message the interface shows; and
// the program names no code anywhere but in that header.

import '../../web/app.js'; // every page module registers its texts

import assert from 'node:assert/strict';
import {readdirSync, readFileSync, statSync} from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {fileURLToPath} from 'node:url';

import {I18N} from '../../web/lib/i18n.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const header = readFileSync(path.join(repo, 'src/base/codes.h'), 'utf8');

const values = new Map();
for (const m of header.matchAll(/inline constexpr std::string_view (k\w+) = "([^"]+)";/g)) values.set(m[1], m[2]);

function list(name) {
  const m = new RegExp(`inline constexpr std::array ${name} = \\{([^}]*)\\};`).exec(header);
  assert.ok(m, `${name} is missing from codes.h`);
  return m[1].split(',').map((s) => s.trim()).filter(Boolean).map((k) => {
    assert.ok(values.has(k), `${name} names ${k}, which is not defined`);
    return values.get(k);
  });
}

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory())
      out.push(...sources(p));
    else if (/\.(cpp|h)$/.test(name) && !name.endsWith('_test.cpp'))
      out.push(p);
  }
  return out;
}

describe('error codes', () => {
  const all = list('kAll');
  const showsMessage = new Set(list('kShowsMessage'));

  it('lists every defined code once', () => {
    assert.deepEqual([...new Set(all)].sort(), [...values.values()].sort());
    assert.equal(new Set(all).size, all.length);
  });

  it('has a text in both languages for every code, unless its message is shown', () => {
    const missing = [];
    for (const code of all) {
      if (showsMessage.has(code)) continue;
      for (const lang of ['zh', 'en']) {
        if (!I18N[lang]['err_' + code]) missing.push(`${lang} err_${code}`);
      }
    }
    assert.deepEqual(missing, []);
  });

  it('is written as a literal nowhere in the program but in codes.h', () => {
    const literal = /(?:Error::Coded|Refuse)\(\s*"([^"]*)"/g;
    const found = [];
    for (const file of sources(path.join(repo, 'src'))) {
      for (const m of readFileSync(file, 'utf8').matchAll(literal))
        found.push(`${path.relative(repo, file)}: "${m[1]}"`);
    }
    assert.deepEqual(found, []);
  });
});
