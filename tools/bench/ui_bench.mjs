// Library page speed with a large catalogue: syncs the fake site's 1,200
// plays through the API, then opens the page in headless chromium and
// prints the time to the first full render of the grid and the time a
// search takes to redraw it (median of several runs). Not a test.
//
//   node tools/bench/ui_bench.mjs [plays]   (binaries from $SOLVENAR_BUILD, default build/)

import {rmSync} from 'node:fs';
import path from 'node:path';

import {appApi, launchBrowser, startApp, startSite, stopProgram, tempDir} from '../../tests/e2e/harness.mjs';

const plays = Number(process.argv[2] || 1200);
const runs = 5;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const work = tempDir('solvenar-ui-bench-');
const site = await startSite(plays);
const app = await startApp(site.origin, path.join(work, 'state'));
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(app.url);
  const token = await page.locator('meta[name="plays-token"]').getAttribute('content');
  await appApi(app.url, token, 'library/set', {dir: path.join(work, 'library')});
  await appApi(app.url, token, 'sync/start', {});
  for (;;) {
    const state = await appApi(app.url, token, 'state');
    if (!state.sync.running && ['done', 'failed', 'cancelled'].includes(state.sync.phase)) {
      if (state.sync.phase !== 'done') throw new Error(`sync ended ${state.sync.phase}: ${state.sync.error}`);
      break;
    }
    await new Promise((r) => setTimeout(r, 200));
  }

  const firstRender = [];
  const searchRedraw = [];
  for (let i = 0; i < runs; i++) {
    const start = Date.now();
    await page.goto(app.url + '#/');
    await page.locator('#grid .card').nth(59).waitFor();
    firstRender.push(Date.now() - start);

    // Time from the last keystroke to the redrawn grid, minus the 160 ms debounce.
    const before = await page.locator('#grid').elementHandle();
    const typed = Date.now();
    await page.fill('#search', 'quiz');
    await page.waitForFunction((old) => document.getElementById('grid') !== old, before);
    searchRedraw.push(Date.now() - typed - 160);
    await page.fill('#search', '');
  }
  console.log(`catalogue          ${plays} plays`);
  console.log(`first full render  median ${median(firstRender)} ms  (runs: ${firstRender.join(', ')})`);
  console.log(`search redraw      median ${median(searchRedraw)} ms after the 160 ms debounce  (runs: ${searchRedraw.join(', ')})`);
} finally {
  await browser.close();
  await stopProgram(app.child);
  await stopProgram(site.child);
  rmSync(work, {recursive: true, force: true});
}
