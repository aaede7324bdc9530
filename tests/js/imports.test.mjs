// Every interface module loads under node without a page: nothing but the
// entry touches the DOM, and the entry starts the page only where there is one.

import assert from 'node:assert/strict';
import {readdirSync} from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {fileURLToPath, pathToFileURL} from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const entry = path.join(web, 'app.js');

function modules(dir) {
  return readdirSync(dir, {withFileTypes: true}).flatMap((e) => {
    const file = path.join(dir, e.name);
    if (e.isDirectory()) return modules(file);
    return e.name.endsWith('.js') ? [file] : [];
  });
}

// The page's globals, each a getter that records its use.
const PAGE_GLOBALS = ['document', 'window', 'location', 'history', 'localStorage', 'navigator', 'IntersectionObserver'];

describe('module loading', () => {
  it('imports every module but the entry with the page globals untouched', async () => {
    const all = modules(web);
    assert.ok(all.length > 10 && all.includes(entry), all.join('\n'));
    const touched = [];
    const saved = PAGE_GLOBALS.map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)]);
    for (const name of PAGE_GLOBALS) {
      Object.defineProperty(globalThis, name, {
        configurable: true,
        get() {
          touched.push(name);
          throw new Error(`${name} used while loading`);
        },
      });
    }
    try {
      for (const file of all.filter((f) => f !== entry)) {
        await assert.doesNotReject(import(pathToFileURL(file).href), path.relative(web, file));
      }
    } finally {
      for (const [name, desc] of saved) {
        if (desc)
          Object.defineProperty(globalThis, name, desc);
        else
          delete globalThis[name];
      }
    }
    assert.deepEqual(touched, []);
  });

  it('imports the entry without a page: it registers the pages and starts nothing', async () => {
    assert.equal(typeof document, 'undefined');
    await import(pathToFileURL(entry).href);
    const {pageFor} = await import('../../web/lib/router.js');
    const {S} = await import('../../web/lib/state.js');
    S.server = {library: {hasIndex: false}, sync: {running: false}};
    assert.equal(pageFor({name: 'library'}).name, 'welcome');
  });
});
