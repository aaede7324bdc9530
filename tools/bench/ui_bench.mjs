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

// Runs in the page: types `q` into the search field and resolves with the
// milliseconds, less the debounce, until the first frame painted after the
// grid changed (`first`) and until the frame after its last change, once it
// has kept still for 400 ms (`whole`): the page draws the cards in view
// first and those below it a frame later.
function typeAndWait(q) {
  const input = document.getElementById('search');
  const wrap = document.getElementById('grid-wrap');
  return new Promise((resolve) => {
    let typed = 0;
    let first = 0;
    let whole = 0;
    let quiet = null;
    const painted = (then) => requestAnimationFrame(() => setTimeout(() => then(performance.now() - typed - 160), 0));
    const seen = new MutationObserver(() => {
      if (!first) painted((ms) => (first = first || ms));
      painted((ms) => (whole = ms));
      clearTimeout(quiet);
      quiet = setTimeout(() => {
        seen.disconnect();
        resolve({first, whole});
      }, 400);
    });
    seen.observe(wrap, {childList: true, subtree: true});
    input.value = q;
    typed = performance.now();
    input.dispatchEvent(new Event('input', {bubbles: true}));
  });
}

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
  const searchWhole = [];
  for (let i = 0; i < runs; i++) {
    // A fresh load each time: the page starts from nothing, as when opened.
    await page.goto('about:blank');
    const start = Date.now();
    await page.goto(app.url + '#/');
    await page.locator('#grid .card').nth(59).waitFor();
    firstRender.push(Date.now() - start);

    // Measured inside the page, from the keystroke to the first frame painted
    // after the grid changed, less the 160 ms debounce; then the search is
    // cleared and its redraw awaited, so runs never overlap.
    const search = await page.evaluate(typeAndWait, 'quiz');
    searchRedraw.push(Math.round(search.first));
    searchWhole.push(Math.round(search.whole));
    await page.evaluate(typeAndWait, '');
  }
  console.log(`catalogue          ${plays} plays`);
  console.log(`first full render  median ${median(firstRender)} ms  (runs: ${firstRender.join(', ')})`);
  console.log(`search redraw      median ${median(searchRedraw)} ms after the 160 ms debounce, bound 50 ms  (runs: ${searchRedraw.join(', ')})`);
  console.log(`  all cards drawn  median ${median(searchWhole)} ms after the debounce  (runs: ${searchWhole.join(', ')})`);
} finally {
  await browser.close();
  await stopProgram(app.child);
  await stopProgram(site.child);
  rmSync(work, {recursive: true, force: true});
}
