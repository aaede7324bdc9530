// The library pages as a user meets them: the first start on the welcome page,
// the first download, browsing, searching, filtering, sorting, a play's
// details, the language switch and fetching a play's firmware from its
// install button. Runs the real app against the fake community site.

import assert from 'node:assert/strict';
import {rmSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {appApi, assertAccessible, control, focusInfo, launchBrowser, screenshotPath, screenshotsAtSizes, startApp, startSite, stopProgram, tempDir, waitHeard} from './harness.mjs';

describe('library pages', () => {
  let site;
  let app;
  let browser;
  let page;
  let token;
  let catalog;  // the catalogue as the API serves it, for independent expectations
  const work = tempDir('solvenar-e2e-');
  const fetched = new Set();  // plays whose firmware a test has fetched
  const problems = [];

  const api = (route, body) => appApi(app.url, token, route, body);
  const bySlug = (slug) => catalog.plays.find((p) => p.slug === slug);
  const gridSlugs = () => page.$$eval('#grid .card', (cards) => cards.map((c) => c.dataset.slug));
  const resultsText = () => page.locator('#results').innerText();

  before(async () => {
    site = await startSite(300);
    app = await startApp(site.origin, path.join(work, 'state'));
    browser = await launchBrowser();
    page = browser.context.pages()[0] || (await browser.context.newPage());
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('console', (m) => {
      // Some of the fake site's pictures are missing on purpose; every other
      // console error (a script error, a refused inline script) is a fault.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(m.text());
    });
    await page.goto(app.url);
    token = await page.getAttribute('meta[name="plays-token"]', 'content');
  });

  after(async () => {
    if (browser) await browser.close();
    await stopProgram(app && app.child);
    await stopProgram(site && site.child);
    rmSync(work, {recursive: true, force: true});
  });

  it('asks for a folder path on the welcome page when there is no picker, and says at the field why one is refused',
     async () => {
       await page.waitForSelector('#welcome');
       assert.equal(await page.locator('#welcome h1').innerText(), 'Welcome to the AI Solvenar App Library');
       assert.equal(await page.title(), 'AI Solvenar App Library');
       const field = page.locator('#welcome-dir');
       assert.ok((await field.inputValue()).length > 0, 'the default folder is offered');
       await page.screenshot({path: screenshotPath('welcome')});
       await assertAccessible(page, 'the welcome page');

       const error = page.locator('#welcome-dir-error');
       const cases = [
         ['', /^Type the full path of a folder\.$/],
         ['my library', /^Type a full path that starts with \/, for example \/.+/],
         [path.join(work, 'a-file', 'lib'), /^This folder cannot be created or used: /],
       ];
       writeFileSync(path.join(work, 'a-file'), 'not a folder');
       for (const [dir, why] of cases) {
         await field.fill(dir);
         await page.click('#welcome-start');
         await page.waitForFunction(
             (re) => new RegExp(re).test(document.querySelector('#welcome-dir-error')?.innerText || ''), why.source);
         assert.match(await error.innerText(), why, dir);
         assert.equal(await field.getAttribute('aria-invalid'), 'true');
         assert.equal(await field.getAttribute('aria-describedby'), 'welcome-dir-error');
         assert.equal(await error.getAttribute('role'), 'alert');
         assert.equal((await focusInfo(page)).id, 'welcome-dir', 'the field takes focus to be mended');
       }
       await assertAccessible(page, 'the welcome page with a refused folder');
       assert.equal((await api('state')).library.configured, false);
     });

  it('shows the first download inline, then the library', async () => {
    // Slow pictures keep the catalogue phase long enough to watch.
    await control(site.origin, {rules: [{path: '/files/plays/*', bytesPerSecond: 15000}]});
    const dir = path.join(work, 'library with space');
    await page.fill('#welcome-dir', dir);
    await page.click('#welcome-start');

    const card = page.locator('#sync-inline');
    await card.waitFor();
    assert.match(await card.locator('.sync-title').innerText(), /^Updating…$/);
    await page.locator('#status-pill').waitFor();
    // Each phase restarts its count; the card and the pill say which step of
    // the run it is. Read in one look, while the phase lasts.
    const seen = await page.waitForFunction(() => {
      const phase = document.querySelector('#sync-inline .sync-phase')?.innerText || '';
      if (!/Downloading app info and images/.test(phase)) return null;
      const bar = document.querySelector('#sync-inline [role="progressbar"]');
      return {
        phase,
        step: document.querySelector('#status-pill .pill-step')?.innerText,
        pill: document.querySelector('#status-pill')?.innerText,
        barName: bar?.getAttribute('aria-label'),
        barNow: bar?.getAttribute('aria-valuenow'),
      };
    });
    const look = await seen.jsonValue();
    await page.screenshot({path: screenshotPath('sync-inline')});
    assert.equal(look.phase, 'Step 3 of 5 · Downloading app info and images');
    assert.equal(look.step, '3/5');
    assert.match(look.pill, /App info \d+%$/);
    assert.equal(look.barName, 'Update progress');
    assert.match(look.barNow, /^\d+$/);
    // The run is heard through the shell's polite region (emptied for a moment before each message).
    await waitHeard(page, 'polite', /Downloading app info and images|Updating/);
    await assertAccessible(page, 'the first download');

    await page.waitForSelector('#library', {timeout: 90000});
    await control(site.origin, {rules: []});
    const st = await api('state');
    assert.equal(st.library.dir, dir);
    assert.equal(st.sync.phase, 'done');
    catalog = await api('catalog');
    assert.equal(catalog.plays.length, 300);
    // The pill goes once the sync is over.
    await page.locator('#status-pill').waitFor({state: 'detached'});
  });

  it('lists the catalogue with counts, a featured row and a grid that grows on scroll', async () => {
    const listed = catalog.plays.filter((p) => !p.removed).length;
    assert.equal(await page.locator('.hero-count').innerText(), `${listed} apps`);
    assert.equal(await page.locator('[data-action="cat"][data-cat="all"] .side-count').innerText(), String(listed));
    for (const c of catalog.categories) {
      assert.equal(
          await page.locator(`[data-action="cat"][data-cat="${c.key}"] .side-count`).innerText(),
          String(c.count),
      );
    }
    assert.ok((await page.locator('#featured .feature').count()) > 0);
    assert.equal(await page.locator('#grid .card').count(), 60);
    await page.screenshot({path: screenshotPath('library')});
    await assertAccessible(page, 'the library');
    await screenshotsAtSizes(page, 'library', '#grid .card');

    // Every install button names its play, and a play opens from its title by keyboard.
    const firstSlug = (await gridSlugs())[0];
    const first = bySlug(firstSlug);
    const button = page.locator(`#grid [data-install="${first.slug}"]`);
    const name = await button.getAttribute('aria-label');
    assert.equal(name, (first.ready || first.downloadable ? 'Install ' : 'No firmware for ') + first.title.en);
    const link = page.locator(`#grid .card[data-slug="${first.slug}"] a.play-link`);
    assert.equal(await link.getAttribute('href'), '#/play/' + encodeURIComponent(first.slug));
    assert.equal(
        await page.locator('[data-action="rail"][data-dir="1"]').getAttribute('aria-label'), 'Next staff picks');
    assert.deepEqual(await page.locator(`#grid .card[data-slug="${first.slug}"] .stats .sr-only`).allTextContents(), [
      `${first.downloads} downloads`, `${first.hearts} likes`, `${first.favorites} favourites`
    ].map((s) => s.replace(/^(\d+)/, (n) => (Number(n) < 10000 ? n : `${(Number(n) / 1000).toFixed(1)}k`))));

    await page.locator('#sentinel').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelectorAll('#grid .card').length >= 120);
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  it('opens another page at its top, and going back returns to where the user was', async () => {
    await page.evaluate(() => window.scrollTo(0, 900));
    await page.waitForFunction(() => window.scrollY === 900 && history.state && history.state.scrollY === 900);
    for (const [hash, title] of [['#/tools', 'Device tools'], ['#/settings', 'Settings']]) {
      await page.evaluate((h) => {
        location.hash = h;
      }, hash);
      await page.waitForFunction((t) => (document.querySelector('h1') || {}).textContent === t, title);
      assert.equal(await page.evaluate(() => window.scrollY), 0, hash);
      await page.evaluate(() => history.back());
      await page.locator('#grid .card').first().waitFor();
      await page.waitForFunction(() => window.scrollY === 900);
    }
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  it('searches after a pause in typing and escapes catalogue text', async () => {
    const word = 'friends';
    const expected = catalog.plays.filter(
        (p) => [p.title.zh, p.title.en, p.description.zh, p.description.en, p.author.name, p.slug]
                   .join('\n')
                   .toLowerCase()
                   .includes(word),
    );
    assert.ok(expected.length > 0, 'the fake catalogue has titles with "& Friends"');
    // Keys 20 ms apart: the grid is redrawn once, after the typing stops.
    await page.evaluate(() => {
      window.gridRedraws = 0;
      new MutationObserver(() => window.gridRedraws++).observe(document.querySelector('#grid-wrap'), {childList: true});
    });
    await page.locator('#search').pressSequentially('Friends', {delay: 20});
    await page.waitForFunction((n) => document.querySelector('#results')?.innerText === `${n} apps`, expected.length);
    assert.match(await page.evaluate(() => location.hash), /q=Friends/);
    assert.equal(await page.evaluate(() => window.gridRedraws), 1);
    assert.ok(await page.locator('#featured').isHidden(), 'the featured row hides while searching');
    const first = page.locator('#grid .card').first();
    assert.match(await first.locator('.card-title').innerText(), / & Friends$/);
    assert.match(await first.locator('.desc').innerText(), /Tips <inside>\./);
    assert.equal(await page.locator('#grid inside').count(), 0, 'catalogue text never becomes markup');

    // Every word must occur somewhere: a second word that no play has empties the grid.
    await page.locator('#search').pressSequentially(' zzqx', {delay: 20});
    await page.locator('#empty').waitFor();
    assert.equal((await focusInfo(page)).id, 'search', 'typing keeps the search field focused');
    await assertAccessible(page, 'the library with an empty search');
    await page.locator('#search').fill('');
    await page.waitForFunction(() => document.querySelector('#results')?.innerText === '');
    assert.ok(await page.locator('#featured').isVisible());
  });

  it('filters by category and by topic, and sorts, by keyboard, keeping focus where it was', async () => {
    // The control that was used keeps focus through the redraw it causes.
    const focusedData = async () => (await focusInfo(page)).data;
    const cat = catalog.categories.find((c) => c.count > 0);
    const catButton = page.locator(`[data-action="cat"][data-cat="${cat.key}"]`);
    await catButton.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.querySelector('#results')?.innerText === `${n} apps`, cat.count);
    assert.equal(await page.evaluate(() => location.hash), `#/?cat=${cat.key}`);
    assert.deepEqual(await focusedData(), {action: 'cat', cat: cat.key});
    assert.equal(await catButton.getAttribute('aria-current'), 'true');
    assert.equal(await page.locator('[data-action="cat"][aria-current]').count(), 1);
    const chips = await page.$$eval('#grid .card .chip:first-child', (els) => els.map((e) => e.innerText));
    assert.ok(chips.length > 0 && chips.every((c) => c === cat.name.en), 'only plays of that category');
    await assertAccessible(page, 'the library filtered by a category');

    // A topic tab narrows the category; choosing a category again resets the tab.
    const topic = catalog.topics.find((tp) => tp.key !== 'must-play' && tp.ids.length > 0);
    await page.click(`[data-action="tab"][data-tab="${topic.key}"]`);
    const inBoth = catalog.plays.filter((p) => p.category === cat.key && topic.ids.includes(p.id));
    await page.waitForFunction((n) => document.querySelector('#results')?.innerText === `${n} apps`, inBoth.length);
    assert.equal(await page.evaluate(() => location.hash), `#/?cat=${cat.key}&tab=${topic.key}`);
    const tab = page.locator(`[role="tab"][data-tab="${topic.key}"]`);
    assert.deepEqual(
        [await tab.getAttribute('aria-selected'), await tab.getAttribute('tabindex')], ['true', '0'],
        'the chosen tab is selected and the one in the Tab order');
    assert.equal(await page.locator('#lib-panel').getAttribute('aria-labelledby'), `tab-${topic.key}`);
    // Home goes back to the first tab and chooses it.
    await tab.focus();
    await page.keyboard.press('Home');
    await page.waitForFunction((c) => location.hash === `#/?cat=${c}`, cat.key);
    assert.deepEqual(await focusedData(), {action: 'tab', tab: 'all'});

    await page.click('[data-action="cat"][data-cat="topic:must-play"]');
    const must = catalog.topics.find((tp) => tp.key === 'must-play');
    await page.waitForFunction((n) => document.querySelector('#results')?.innerText === `${n} apps`, must.ids.length);
    assert.equal(await page.evaluate(() => location.hash), '#/?cat=topic%3Amust-play');

    await page.click('[data-action="cat"][data-cat="all"]');
    const sort = page.locator('[data-action="sort"][data-sort="downloads"]');
    await sort.focus();
    await page.keyboard.press('Space');
    await page.waitForFunction(() => location.hash === '#/?sort=downloads');
    assert.deepEqual(await focusedData(), {action: 'sort', sort: 'downloads'});
    assert.equal(await sort.getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('[data-action="sort"][data-sort="newest"]').getAttribute('aria-pressed'), 'false');
    const byDownloads = catalog.plays.filter((p) => !p.removed)
                            .sort((a, b) => b.downloads - a.downloads || b.id - a.id)
                            .map((p) => p.slug);
    assert.deepEqual((await gridSlugs()).slice(0, 8), byDownloads.slice(0, 8));
    await page.click('[data-action="sort"][data-sort="newest"]');
    await page.waitForFunction(() => location.hash === '#/');
  });

  it('opens a play with its gallery and texts, and closes it back to the same view', async () => {
    // A play whose text holds markup characters, which must show as text.
    const play =
        catalog.plays.find((p) => !p.removed && p.gallery.length >= 3 && p.description.en.includes('<inside>'));
    await page.evaluate((slug) => {
      location.hash = '#/?q=' + encodeURIComponent(slug);
    }, play.slug);
    await page.waitForFunction((n) => document.querySelectorAll('#grid .card').length === n, 1);
    // Opened with the keyboard from its title; the dialog takes focus.
    await page.locator(`#grid .card[data-slug="${play.slug}"] a.play-link`).focus();
    await page.keyboard.press('Enter');
    const detail = page.locator('#detail');
    await detail.waitFor();
    assert.equal((await focusInfo(page)).inDialog, 'detail');
    assert.equal(await page.locator('#app').evaluate((el) => el.inert), true, 'the page behind is inert');
    assert.equal(await detail.getAttribute('aria-labelledby'), 'detail-title');
    assert.equal(await page.evaluate(() => location.hash), '#/play/' + encodeURIComponent(play.slug));
    assert.equal(await detail.locator('.detail-title').innerText(), play.title.en);
    assert.equal(await detail.locator('#gallery-counter').innerText(), `1 / ${play.gallery.length}`);
    await detail.locator('.stage .prev').click();
    assert.equal(
        await detail.locator('#gallery-counter').innerText(), `${play.gallery.length} / ${play.gallery.length}`);
    await detail.locator('.stage .next').click();
    await detail.locator('.stage .next').click();
    assert.equal(await detail.locator('#gallery-counter').innerText(), `2 / ${play.gallery.length}`);
    assert.equal(await detail.locator('.thumb').count(), play.gallery.length);

    assert.match(await detail.locator('#detail-body').innerText(), /Tips <inside>\./);
    await detail.locator('[data-action="detail-tab"][data-tab="usage"]').click();
    assert.equal(await detail.locator('#detail-body').innerText(), play.instructions.en);
    const hint = play.ready ? 'Installing replaces the app currently on the device.' : /not downloaded yet/;
    if (typeof hint === 'string')
      assert.equal(await detail.locator('#detail-hint').innerText(), hint);
    else
      assert.match(await detail.locator('#detail-hint').innerText(), hint);
    await page.screenshot({path: screenshotPath('play-detail')});
    await assertAccessible(page, 'a play\'s dialog');

    await page.keyboard.press('Escape');
    await detail.waitFor({state: 'detached'});
    const back = await focusInfo(page);
    assert.deepEqual([back.action, back.slug, back.tag], ['open-play', play.slug, 'a'], 'focus is back on the title');
    assert.equal(await page.locator('#app').evaluate((el) => el.inert), false);
    assert.equal(
        await page.evaluate(() => location.hash), '#/?q=' + encodeURIComponent(play.slug).replace(/%20/g, '+'));
    await page.evaluate(() => {
      location.hash = '#/';
    });
    await page.waitForFunction(() => document.querySelectorAll('#grid .card').length === 60);
  });

  it('switches the language and keeps it', async () => {
    await page.click('#lang-btn');
    await page.waitForFunction(() => document.querySelector('.hero h1')?.innerText.startsWith('玩法社区'));
    assert.equal(await page.title(), 'AI Solvenar 玩法社区');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await page.locator('#lang-btn').innerText(), 'EN');
    assert.equal((await api('state')).language, 'zh');
    await page.screenshot({path: screenshotPath('library-zh')});
    await screenshotsAtSizes(page, 'library-zh', '#grid .card');
    assert.match(
        await page.locator('#grid [data-action="flash"]').first().getAttribute('aria-label'), /^刷入 \S/,
        'the names are in the language shown');

    await page.reload();
    await page.waitForFunction(() => document.querySelector('.hero h1')?.innerText.startsWith('玩法社区'));
    await page.click('#lang-btn');
    await page.waitForFunction(() => document.querySelector('.hero h1')?.innerText.startsWith('App Library'));
    assert.equal((await api('state')).language, 'en');
  });

  it('draws a card shown before again once its firmware arrived or the language changed', async () => {
    // A search redraw moves the cards it showed before instead of drawing them
    // anew; one drawn before its firmware arrived or in the other language
    // must not come back as it was.
    const search = async (q) => {
      await page.locator('#search').fill(q);
      await page.waitForFunction((h) => location.hash === h, q ? '#/?q=' + encodeURIComponent(q) : '#/');
    };
    const newest = new Set(await gridSlugs());
    const play = catalog.plays.find((p) => !p.removed && p.downloadable && !p.ready && !newest.has(p.slug));
    fetched.add(play.slug);
    const button = page.locator(`#grid [data-install="${play.slug}"]`);
    await search(play.slug);
    assert.equal(await button.getAttribute('class'), 'btn install primary');
    await search('');
    assert.equal(await button.count(), 0, 'the card is off the page while its firmware arrives');

    await api('firmware/fetch', {slug: play.slug});
    // The page's own state says when it has taken the firmware in.
    const state = await page.evaluateHandle(() => import('/lib/state.js').then((m) => m.S));
    await page.waitForFunction(([S, slug]) => S.bySlug.get(slug)?.ready === true, [state, play.slug], {timeout: 30000});
    await search(play.slug);
    assert.equal(await button.getAttribute('class'), 'btn install ready');
    await search('');

    await page.click('#lang-btn');
    await page.waitForFunction(() => document.querySelector('.hero h1')?.innerText.startsWith('玩法社区'));
    await search(play.slug);
    assert.equal(await button.getAttribute('aria-label'), `刷入 ${play.title.zh}`);
    assert.equal(
        await page.locator(`#grid .card[data-slug="${play.slug}"] .by`).innerText(), `开发者 ${play.author.name}`);
    await search('');
    await page.click('#lang-btn');
    await page.waitForFunction(() => document.querySelector('.hero h1')?.innerText.startsWith('App Library'));
  });

  it('offers news from the update check and follows the update in the sync dialog', async () => {
    const bumped = catalog.plays.slice(0, 3).map((p) => p.id);
    await control(site.origin, {bump: bumped});
    await api('update/check', {});
    const pill = page.locator('#status-pill');
    await page.waitForFunction(() => /New apps/.test(document.querySelector('#status-pill')?.innerText || ''));
    assert.match(await pill.innerText(), /Update now/);
    // Polls redraw only the top bar; the library page shows the banner when next drawn.
    await page.reload();
    await page.waitForSelector('.banner.amber');
    assert.match(await page.locator('.banner.amber').innerText(), /^3 new or updated apps are available\./);

    await pill.click();
    const dialog = page.locator('#dialog-sync');
    await dialog.waitFor();
    await page.waitForFunction(
        () => document.querySelector('#dialog-sync .sync-title')?.innerText === 'Update complete', null, {
          timeout: 60000,
        });
    assert.match(await dialog.locator('.sync-phase').innerText(), /^0 new · 3 updated$/);
    // A finished update is whole: a full bar and no count left over from its last phase.
    assert.equal(await dialog.locator('[role="progressbar"]').getAttribute('aria-valuenow'), '100');
    assert.equal(await dialog.locator('.sync-count').innerText(), '');
    assert.equal((await focusInfo(page)).inDialog, 'dialog-sync');
    assert.equal(await dialog.getAttribute('aria-labelledby'), 'modal-title');
    await page.screenshot({path: screenshotPath('sync-dialog')});
    await assertAccessible(page, 'the sync dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({state: 'detached'});
    await pill.waitFor({state: 'detached'});
    assert.equal((await focusInfo(page)).body, false, 'focus is not lost when the opener is gone');
    assert.equal(await page.locator('.banner.amber').count(), 0);
    catalog = await api('catalog');
  });

  it('has no install button for a play without firmware', async () => {
    const none = catalog.plays.find((p) => !p.removed && !p.downloadable && !p.ready);
    assert.ok(none, 'the fake catalogue has plays without installable firmware');
    await page.evaluate((slug) => {
      location.hash = '#/?q=' + encodeURIComponent(slug);
    }, none.slug);
    const btn = page.locator(`#grid [data-install="${none.slug}"]`);
    await btn.waitFor();
    assert.equal(await btn.innerText(), 'No firmware');
    assert.equal(await btn.getAttribute('aria-label'), `No firmware for ${none.title.en}`);
    assert.ok(await btn.isDisabled());
    await page.evaluate(() => {
      location.hash = '#/';
    });
    await page.waitForFunction(() => document.querySelectorAll('#grid .card').length === 60);
  });

  it('fetches a play’s firmware from its install button and updates the buttons in place', async () => {
    const slugs = await gridSlugs();
    const slug = slugs.find((s) => bySlug(s).downloadable && !bySlug(s).ready);
    fetched.add(slug);
    const other = slugs.find((s) => s !== slug);
    await control(site.origin, {rules: [{path: '/files/firmware/*', bytesPerSecond: 120000}]});

    // The other card must survive the update untouched, and the page must not jump.
    await page.evaluate(() => window.scrollTo(0, 400));
    await page.$eval(`#grid .card[data-slug="${other}"]`, (el) => {
      el.dataset.marker = 'kept';
    });
    const scrollBefore = await page.evaluate(() => window.scrollY);

    await page.click(`#grid [data-action="flash"][data-slug="${slug}"]`);
    const dialog = page.locator('#dialog-flash');
    await dialog.waitFor();
    await dialog.locator('#fetching').waitFor();
    assert.equal(await dialog.locator('#fetching').innerText(), 'Downloading this app\'s firmware…');
    await page.screenshot({path: screenshotPath('firmware-fetch')});
    await assertAccessible(page, 'the install dialog fetching firmware');

    await dialog.locator('#flash-ready').waitFor({timeout: 30000});
    await control(site.origin, {rules: []});
    const st = await api('state');
    assert.deepEqual([st.fetch.slug, st.fetch.done], [slug, true]);
    assert.ok(await page.locator(`#grid [data-install="${slug}"].ready`).isVisible());
    await dialog.locator('[data-action="close-modal"]').first().click();
    await dialog.waitFor({state: 'detached'});
    assert.equal(await page.locator(`#grid .card[data-slug="${other}"][data-marker="kept"]`).count(), 1);
    assert.equal(await page.evaluate(() => window.scrollY), scrollBefore);

    // The play's own page now offers the install as ready.
    await page.click(`#grid .card[data-slug="${slug}"] .card-title`);
    await page.locator('#detail').waitFor();
    assert.equal(
        await page.locator('#detail-hint').innerText(), 'Installing replaces the app currently on the device.');
    assert.ok(await page.locator(`#detail [data-install="${slug}"][data-large="1"].ready`).isVisible());
    await page.keyboard.press('Escape');
    await page.locator('#detail').waitFor({state: 'detached'});
  });

  it('shows a rate-limited fetch with a running countdown', async () => {
    const slug = (await gridSlugs()).find((s) => bySlug(s).downloadable && !bySlug(s).ready && !fetched.has(s));
    await control(site.origin, {rules: [{path: '/files/firmware/*', status: 429, retryAfter: '45', times: 1}]});
    await page.click(`#grid [data-action="flash"][data-slug="${slug}"]`);
    const error = page.locator('#dialog-flash #fetch-error');
    await error.waitFor({timeout: 30000});
    const first = await error.innerText();
    assert.match(first, /^The firmware server is busy\. Try again in 0:[34]\d\.$/);
    await page.waitForFunction((text) => document.querySelector('#fetch-error')?.innerText !== text, first);
    assert.match(await error.innerText(), /^The firmware server is busy\. Try again in 0:[34]\d\.$/);
    await assertAccessible(page, 'the install dialog with a refused fetch');
    await waitHeard(page, 'assertive', /^The firmware server is busy\./);

    // Retrying inside the wait asks again; the app refuses it the same way until the wait is over.
    await page.click('[data-action="fetch-retry"]');
    await error.waitFor();
    assert.equal((await api('state')).fetch.errorCode, 'rate_limited');
    await page.click('#dialog-flash [data-action="close-modal"] >> nth=0');
    await control(site.origin, {rules: []});
  });

  it('says "Stopping…" as soon as a sync is asked to stop, then that it stopped', async () => {
    // A slow app list keeps the sync in its first phase.
    await control(site.origin, {rules: [{path: '/api/plays', bytesPerSecond: 4000}]});
    await api('sync/start', {});
    await page.locator('#status-pill').click();
    const dialog = page.locator('#dialog-sync');
    await dialog.locator('#sync-stop').waitFor();
    assert.equal(await page.locator('#status-pill .pill-step').innerText(), '1/5');
    // What the button says the moment it is pressed, before the program answers.
    const pressed = await page.evaluate(() => {
      document.querySelector('#sync-stop').click();
      const b = document.querySelector('#sync-stop');
      return [b.innerText, b.disabled];
    });
    assert.deepEqual(pressed, ['Stopping…', true]);
    await page.waitForFunction(
        () => document.querySelector('#dialog-sync .sync-title')?.innerText === 'Update stopped', null,
        {timeout: 60000});
    await control(site.origin, {rules: []});
    await waitHeard(page, 'polite', /Update stopped/);
    assert.equal((await focusInfo(page)).inDialog, 'dialog-sync', 'focus stays in the dialog');
    await assertAccessible(page, 'the sync dialog after a stop');
    await page.keyboard.press('Escape');
    await dialog.waitFor({state: 'detached'});
  });

  it('raised no script errors or refused resources', () => {
    assert.deepEqual(problems, []);
  });
});
