// A page is one module that imports the shared modules of web/lib/ and never
// another page: what two pages share lives in lib. This reads the imports of
// every page module, static and dynamic, and names each that reaches a page.

import assert from 'node:assert/strict';
import {readdirSync, readFileSync} from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {fileURLToPath} from 'node:url';

const pages = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web/pages');

// Every module a source names: `import … from`, `export … from`, a bare
// `import '…'` and `import('…')` with a literal address.
const SPECIFIERS = [
  /\b(?:import|export)\s[^'"`;]*?\bfrom\s*(['"`])([^'"`]+)\1/g,
  /\bimport\s*(['"`])([^'"`]+)\1/g,
  /\bimport\s*\(\s*(['"`])([^'"`]+)\1\s*\)/g,
];

// The imports of `source` (the module at `file`) that lead into the pages folder.
function pageImports(source, file) {
  const found = [];
  for (const re of SPECIFIERS) {
    for (const m of source.matchAll(re)) {
      const target = path.resolve(path.dirname(file), m[2]);
      if (path.dirname(target) === pages) found.push(m[2]);
    }
  }
  return found;
}

describe('page modules', () => {
  it('import no other page', () => {
    const files = readdirSync(pages).filter((f) => f.endsWith('.js'));
    assert.ok(files.length > 5, files.join(' '));
    const offenders = files.flatMap((f) => {
      const file = path.join(pages, f);
      return pageImports(readFileSync(file, 'utf8'), file).map((to) => `${f} imports ${to}`);
    });
    assert.deepEqual(offenders, []);
  });

  it('are read for every form of import', () => {
    const file = path.join(pages, 'a.js');
    const cases = [
      // [source, the imports it finds]
      [`import {x} from './b.js';`, ['./b.js']],
      [`import {\n  x,\n  y,\n} from "./b.js";`, ['./b.js']],
      [`import * as b from '../pages/b.js';`, ['../pages/b.js']],
      [`import './b.js';`, ['./b.js']],
      [`export {x} from './b.js';`, ['./b.js']],
      [`const b = await import('./b.js');`, ['./b.js']],
      ['import(`./b.js`).then(() => {});', ['./b.js']],
      [`import {x} from '../lib/b.js';\nimport '../lib/c.js';\nimport('../lib/d.js');`, []],
      [`import {x} from '../solvenar-ble/b.js';`, []],
    ];
    for (const [source, want] of cases) assert.deepEqual(pageImports(source, file), want, source);
  });
});
