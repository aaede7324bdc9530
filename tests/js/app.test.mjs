// Unit tests of the interface's pure helpers: formatting, the dictionary and
// its fallbacks, the error texts, the prose renderer, the library filter and
// the featured row, and the hash routes. app.js exports them under node.

import assert from 'node:assert/strict';
import {createRequire} from 'node:module';
import {beforeEach, describe, it} from 'node:test';

const require = createRequire(import.meta.url);
const app = require('../../web/app.js');
const {S, I18N, t} = app;

beforeEach(() => {
  S.lang = 'en';
  S.server = null;
  app.setCatalog(null);
});

describe('formatting', () => {
  it('fmtBytes', () => {
    const cases = [
      [undefined, '—'],
      [null, '—'],
      [0, '0 B'],
      [1023, '1023 B'],
      [1536, '2 KB'],
      [1572864, '1.5 MB'],
      [5 * 1024 ** 3, '5.0 GB'],
      [3 * 1024 ** 5, '3072.0 TB'],
    ];
    for (const [n, want] of cases) assert.equal(app.fmtBytes(n), want, `fmtBytes(${n})`);
  });

  it('fmtNum shortens large counts per language', () => {
    assert.equal(app.fmtNum(9999), '9999');
    assert.equal(app.fmtNum(undefined), '0');
    assert.equal(app.fmtNum(12345), '12.3k');
    S.lang = 'zh';
    assert.equal(app.fmtNum(12345), '1.2万');
    assert.equal(app.fmtNum(9999), '9999');
  });

  it('countdown rounds seconds up and is empty for unset or past times', () => {
    const now = Date.parse('2026-01-01T00:00:00Z');
    assert.equal(app.countdown('2026-01-01T00:01:04.200Z', now), '1:05');
    assert.equal(app.countdown('2026-01-01T00:00:09Z', now), '0:09');
    assert.equal(app.countdown('2025-12-31T23:59:59Z', now), '');
    assert.equal(app.countdown('2026-01-01T00:00:00Z', now), '');
    assert.equal(app.countdown('0001-01-01T00:00:00Z', now), '');
    assert.equal(app.countdown('', now), '');
    assert.equal(app.countdown(undefined, now), '');
  });

  it('updatedLabel covers a week', () => {
    const now = Date.parse('2026-03-10T12:00:00Z');
    const ago = (h) => ({updatedAt: new Date(now - h * 3600e3).toISOString()});
    assert.equal(app.updatedLabel(ago(3), now), 'Updated today');
    assert.equal(app.updatedLabel(ago(30), now), 'Updated yesterday');
    assert.equal(app.updatedLabel(ago(24 * 7 + 1), now), 'Updated 7 days ago');
    assert.equal(app.updatedLabel(ago(24 * 8 + 1), now), '');
    assert.equal(app.updatedLabel({}, now), '');
    S.lang = 'zh';
    assert.equal(app.updatedLabel(ago(50), now), '2 天前更新');
  });

  it('fmtTime shows "never" for absent and zero times', () => {
    assert.equal(app.fmtTime(''), 'Never');
    assert.equal(app.fmtTime('0001-01-01T00:00:00Z'), 'Never');
    assert.match(app.fmtTime('2026-03-10T12:34:56Z'), /2026/);
  });

  it('esc replaces the five markup characters', () => {
    assert.equal(app.esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
    assert.equal(app.esc(undefined), '');
    assert.equal(app.esc(0), '0');
  });

  it('media encodes each path part', () => {
    assert.equal(app.media('plays/a b/gallery/1#.png'), '/media/plays/a%20b/gallery/1%23.png');
    assert.equal(app.media(''), '');
    assert.equal(app.media(undefined), '');
  });
});

describe('dictionary', () => {
  it('every key has both languages, and argument counts agree', () => {
    const zh = Object.keys(I18N.zh).sort();
    const en = Object.keys(I18N.en).sort();
    assert.deepEqual(en, zh);
    for (const k of zh) {
      assert.equal(typeof I18N.en[k], typeof I18N.zh[k], k);
      if (typeof I18N.zh[k] === 'function') assert.equal(I18N.en[k].length, I18N.zh[k].length, k);
    }
  });

  it('t falls back to Chinese, then to the key, and formats function entries', () => {
    I18N.zh.__only_zh = '只有中文';
    try {
      assert.equal(t('__only_zh'), '只有中文');
      assert.equal(t('__nowhere'), '__nowhere');
      assert.equal(t('results', 7), '7 apps');
      S.lang = 'zh';
      assert.equal(t('results', 7), '共 7 款玩法');
    } finally {
      delete I18N.zh.__only_zh;
    }
  });

  it('pick prefers the current language and falls back to the other', () => {
    assert.equal(app.pick({zh: '中', en: 'En'}), 'En');
    assert.equal(app.pick({zh: '中', en: ''}), '中');
    S.lang = 'zh';
    assert.equal(app.pick({zh: '', en: 'En'}), 'En');
    assert.equal(app.pick(undefined), '');
  });

  it('errText uses the known code, else the message, else the generic text', () => {
    assert.equal(app.errText('busy', 'another task is running'), 'Another task is running. Try again later.');
    assert.equal(app.errText('no_library', 'choose a library folder first'), 'choose a library folder first');
    assert.equal(app.errText(undefined, 'disk on fire'), 'disk on fire');
    assert.equal(app.errText(undefined, ''), 'Something went wrong.');
    S.lang = 'zh';
    assert.equal(app.errText('busy'), '有任务正在进行，请稍后再试。');
  });

  it('resolveLang: saved choice, then system language, then the browser', () => {
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    const browser = (language) =>
        Object.defineProperty(globalThis, 'navigator', {value: {language}, configurable: true, writable: true});
    try {
      browser('zh-TW');
      S.server = {language: 'auto'};
      assert.equal(app.resolveLang(), 'zh');
      browser('de');
      assert.equal(app.resolveLang(), 'en');
      S.server = {language: 'auto', systemLanguage: 'zh'};
      assert.equal(app.resolveLang(), 'zh');
      S.server = {language: 'en', systemLanguage: 'zh'};
      assert.equal(app.resolveLang(), 'en');
    } finally {
      if (saved)
        Object.defineProperty(globalThis, 'navigator', saved);
      else
        delete globalThis.navigator;
    }
  });
});

describe('prose', () => {
  it('renders headings, lists, paragraphs and inline marks from escaped text', () => {
    const text = [
      '# Start',
      'line one',
      'line **two** with `code`',
      '',
      '- a',
      '* b',
      '1. first',
      '2) second',
      '3、third',
      '【Notes】',
      '<script>alert(1)</script>',
    ].join('\r\n');
    assert.equal(
        app.prose(text),
        '<h4>Start</h4>' +
            '<p>line one<br>line <strong>two</strong> with <code>code</code></p>' +
            '<ul><li>a</li><li>b</li></ul>' +
            '<ol><li>first</li><li>second</li><li>third</li></ol>' +
            '<h4>Notes</h4>' +
            '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>',
    );
  });

  it('treats lone CR as a line end and marks in code stay literal', () => {
    assert.equal(app.prose('a\rb'), '<p>a<br>b</p>');
    assert.equal(app.prose('`**x**`'), '<p><code>**x**</code></p>');
    assert.equal(app.prose('**<b>**'), '<p><strong>&lt;b&gt;</strong></p>');
  });

  it('shows the empty text for blank input', () => {
    assert.equal(app.prose('  \n '), '<p class="muted">Nothing here yet.</p>');
    assert.equal(app.prose(undefined), '<p class="muted">Nothing here yet.</p>');
  });
});

// A small catalogue: ids, categories, counts and texts chosen to show ties and the removed rule.
function play(id, extra = {}) {
  return {
    id,
    slug: `p-${id}`,
    title: {zh: `玩法${id}`, en: `Play ${id}`},
    description: {zh: '', en: ''},
    author: {name: 'Someone'},
    category: 'games',
    publishedAt: `2026-01-${String(id).padStart(2, '0')}T00:00:00Z`,
    downloads: 0,
    hearts: 0,
    comments: 0,
    ...extra,
  };
}

function catalog() {
  return {
    categories: [
      {key: 'games', name: {zh: '游戏', en: 'Games'}, count: 4},
      {key: 'tools', name: {zh: '工具', en: 'Tools'}, count: 1},
    ],
    topics: [
      {key: 'must-play', name: {zh: '必玩', en: 'Must play'}, ids: [5, 4, 3, 2, 1, 6]},
      {key: 'holiday', name: {zh: '节日', en: 'Holidays'}, ids: [2, 3]},
    ],
    recommendations: [4, 9],
    plays: [
      play(1, {title: {zh: '', en: 'ab racer'}, downloads: 50}),
      play(2, {author: {name: 'CD Studio'}, title: {zh: '', en: 'ab quiz'}, downloads: 50}),
      play(3, {category: 'tools', downloads: 10, description: {zh: '', en: 'cd player'}}),
      play(4, {downloads: 99, removed: true}),
      play(5, {downloads: 1}),
      play(6, {downloads: 70, publishedAt: '2026-02-01T00:00:00Z'}),
    ],
  };
}

const view = (v = {}) => ({cat: 'all', tab: 'all', q: '', sort: 'newest', ...v});
const ids = (list) => list.map((p) => p.id);

describe('library filter', () => {
  beforeEach(() => app.setCatalog(catalog()));

  it('sorts, breaks ties by id and keeps removed plays last', () => {
    assert.deepEqual(ids(app.filtered(view())), [6, 5, 3, 2, 1, 4]);
    assert.deepEqual(ids(app.filtered(view({sort: 'downloads'}))), [6, 2, 1, 3, 5, 4]);
  });

  it('matches every search word anywhere in titles, descriptions, author and slug', () => {
    assert.deepEqual(ids(app.filtered(view({q: ' AB  cd '}))), [2]);
    assert.deepEqual(ids(app.filtered(view({q: 'cd'}))), [3, 2]);
    assert.deepEqual(ids(app.filtered(view({q: 'p-5'}))), [5]);
    assert.deepEqual(ids(app.filtered(view({q: 'ab zz'}))), []);
  });

  it('filters by category, collection and tab; an unknown collection keeps everything', () => {
    assert.deepEqual(ids(app.filtered(view({cat: 'tools'}))), [3]);
    assert.deepEqual(ids(app.filtered(view({cat: 'topic:holiday'}))), [3, 2]);
    assert.deepEqual(ids(app.filtered(view({cat: 'games', tab: 'holiday'}))), [2]);
    assert.deepEqual(ids(app.filtered(view({tab: 'nope'}))).length, 6);
  });

  it('features the recommendations, topped up from must-play when fewer than four', () => {
    // 4 is removed and 9 unknown: nothing is left of the recommendations.
    assert.deepEqual(ids(app.featuredPlays()), [5, 3, 2, 1, 6]);
    const c = catalog();
    c.recommendations = [6, 3, 4];
    app.setCatalog(c);
    assert.deepEqual(ids(app.featuredPlays()), [6, 3, 5, 2, 1]);
    c.recommendations = [1, 2, 3, 5];
    app.setCatalog(c);
    assert.deepEqual(ids(app.featuredPlays()), [1, 2, 3, 5]);
  });

  it('stops the featured row at twelve', () => {
    const c = catalog();
    c.plays = Array.from({length: 20}, (_, i) => play(i + 1));
    c.recommendations = c.plays.map((p) => p.id);
    app.setCatalog(c);
    assert.equal(app.featuredPlays().length, 12);
  });
});

describe('routes', () => {
  it('libraryHash holds only values other than the defaults, and parses back', () => {
    assert.equal(app.libraryHash(view()), '#/');
    assert.equal(app.libraryHash(view({sort: 'hearts'})), '#/?sort=hearts');
    const v = view({cat: 'topic:must-play', tab: 'holiday', q: 'a b&c'});
    const h = app.libraryHash(v);
    assert.equal(h, '#/?cat=topic%3Amust-play&tab=holiday&q=a+b%26c');
    assert.deepEqual(app.viewFromQuery(h.slice(h.indexOf('?') + 1)), v);
    assert.deepEqual(app.viewFromQuery('sort=bogus'), view());
  });

  it('parseRouteText', () => {
    const cases = [
      ['', {name: 'library', query: ''}],
      ['#/?q=x', {name: 'library', query: 'q=x'}],
      ['#/play/a%2Fb', {name: 'play', slug: 'a/b', query: ''}],
      ['#/play/', {name: 'library', query: ''}],
      ['#/settings', {name: 'settings', query: ''}],
      ['#/device', {name: 'device', id: null, query: ''}],
      ['#/device/AA:BB', {name: 'device', id: 'AA:BB', query: ''}],
      ['#/restore', {name: 'tools', tool: 'restore', query: ''}],
      ['#/tools/backup', {name: 'tools', tool: 'backup', query: ''}],
      ['#/me/likes', {name: 'me', list: 'likes', query: ''}],
      ['#/elsewhere', {name: 'library', query: ''}],
    ];
    for (const [hash, want] of cases) assert.deepEqual(app.parseRouteText(hash), want, hash);
  });

  it('catalogKey changes with the folder, the index and the sync time', () => {
    const key = (library) => app.catalogKey({library});
    const a = key({dir: '/x', hasIndex: true, syncedAt: '2026-01-01T00:00:00Z'});
    assert.notEqual(a, key({dir: '/y', hasIndex: true, syncedAt: '2026-01-01T00:00:00Z'}));
    assert.notEqual(a, key({dir: '/x', hasIndex: false, syncedAt: '2026-01-01T00:00:00Z'}));
    assert.notEqual(a, key({dir: '/x', hasIndex: true, syncedAt: '2026-01-02T00:00:00Z'}));
    assert.equal(a, key({dir: '/x', hasIndex: true, syncedAt: '2026-01-01T00:00:00Z'}));
  });
});

describe('install dialog', () => {
  const ready = play(7, {slug: 'lamp', title: {zh: '台灯', en: 'Lamp'}, ready: true, firmware: {size: 4096}});
  const unready = play(8, {slug: 'clock', ready: false, downloadable: true});
  const solvenar = {path: '/dev/ttyACM0', vid: 0x303a, pid: 0x1001, serial: '', label: 'USB JTAG', recommended: true};
  const bridge = {path: '/dev/ttyUSB0', vid: 0x10c4, pid: 0xea60, serial: '', label: 'CP2102', recommended: false};
  const other = {path: '/dev/ttyUSB1', vid: 0x1a86, pid: 0x7523, serial: '', label: 'CH340', recommended: false};
  const count = (html, text) => html.split(text).length - 1;

  // The dialog open for `slug` with the given device task and dialog fields.
  function body(slug, task = app.idleTask(), flash = {}) {
    app.setCatalog({plays: [{...ready}, {...unready}]});
    S.server = {flash: task, fetch: {}, sync: {running: false}, native: false};
    Object.assign(S.flash, app.freshFlash(slug), flash);
    return app.flashBody();
  }

  it('chooses the kept port, else the recommended one, else the only one, else none', () => {
    const cases = [
      [[bridge, solvenar], bridge.path, bridge.path],
      [[solvenar, bridge], '/dev/gone', solvenar.path],
      [[solvenar, bridge], '', solvenar.path],
      [[bridge], '', bridge.path],
      [[bridge, other], '', ''],
      [[bridge, other], other.path, other.path],
      [[], solvenar.path, ''],
      [null, '', ''],
    ];
    for (const [ports, chosen, want] of cases)
      assert.equal(app.choosePort(ports, chosen), want, JSON.stringify([ports, chosen]));
  });

  it('enables the start only with a port and the agreement, and a file where the picker needs one', () => {
    const f = (extra) => ({...app.freshFlash('lamp'), ...extra});
    const cases = [
      [f({port: 'p', agree: true}), {}, true],
      [f({port: '', agree: true}), {}, false],
      [f({port: 'p', agree: false}), {}, false],
      [f({port: 'p', agree: true, starting: true}), {}, false],
      [f({mode: 'file', slug: null, port: 'p', agree: true}), {native: true}, false],
      [f({mode: 'file', slug: null, port: 'p', agree: true, path: '/x.bin'}), {native: true}, true],
      [f({mode: 'file', slug: null, port: 'p', agree: true}), {native: false}, true],
    ];
    for (const [flash, st, want] of cases) assert.equal(app.canStartFlash(flash, st), want, JSON.stringify(flash));

    const start = (html) => /<button[^>]*id="flash-start"[^>]*>/.exec(html)[0];
    assert.match(start(body('lamp', undefined, {ports: [solvenar], port: solvenar.path})), /disabled/);
    assert.match(start(body('lamp', undefined, {ports: [solvenar], agree: true})), /disabled/);
    assert.doesNotMatch(
        start(body('lamp', undefined, {ports: [solvenar], port: solvenar.path, agree: true})), /disabled/);
  });

  it('lists ports: searching, none, only other devices, and the device itself', () => {
    assert.match(body('lamp', undefined, {ports: null}), /id="flash-searching".*Looking for devices…/);
    assert.match(body('lamp', undefined, {ports: []}), /id="no-ports">No device found\./);

    const others = body('lamp', undefined, {ports: [bridge, other], port: ''});
    assert.match(others, /id="no-solvenar">No AI Solvenar found;/);
    assert.match(others, /CP2102.*\/dev\/ttyUSB0 · 10c4:ea60/);
    assert.match(others, /CH340.*\/dev\/ttyUSB1 · 1a86:7523/);
    assert.doesNotMatch(others, /checked|ESP32-C3/);

    const mine = body('lamp', undefined, {ports: [solvenar, bridge], port: solvenar.path});
    assert.doesNotMatch(mine, /no-solvenar/);
    assert.equal(count(mine, 'AI Solvenar (recommended)'), 1);
    assert.equal(count(mine, '>ESP32-C3<'), 1);
    assert.match(mine, /value="\/dev\/ttyACM0" checked/);
    assert.match(mine, /\/dev\/ttyACM0 · 303a:1001/);
  });

  it('picks the body by the play and the device task', () => {
    const running = {active: true, kind: 'flash', slug: 'clock', stage: 'writing', percent: 5, logs: null};
    const cases = [
      // [play, task, body]
      ['clock', app.idleTask(), 'fetch'],
      ['clock', running, 'running'],
      ['lamp', running, 'choose'],  // busy with another play
      ['lamp', app.idleTask(), 'choose'],
      ['lamp', {...running, slug: 'lamp', active: false, stage: 'done'}, 'done'],
      ['lamp', {...running, slug: 'lamp', active: false, stage: 'failed'}, 'failed'],
      ['lamp', {...running, slug: 'clock', active: false, stage: 'failed'}, 'choose'],
      ['lamp', {active: true, kind: 'restore', stage: 'writing'}, 'choose'],
    ];
    for (const [slug, task, want] of cases) {
      body(slug, task);
      assert.equal(app.flashCase(task, S.flash, S.bySlug.get(slug)), want, `${slug} ${JSON.stringify(task)}`);
    }
    assert.match(body('clock'), /id="fetching"/);
  });

  it('shows the stage, the measured percentage and the escaped log while running', () => {
    const task = (stage, percent) =>
        ({active: true, kind: 'flash', slug: 'lamp', port: '/dev/ttyACM0', stage, percent, logs: ['<b>sync</b>']});
    const cases = [
      ['checking', 0, 'Checking firmware…', 0],
      ['connecting', 0, 'Connecting to the device…', 0],
      ['writing', 42, 'Writing firmware…', 42],
      ['verifying', 7, 'Verifying…', 7],
      ['resetting', 100, 'Restarting the device…', 100],
    ];
    for (const [stage, percent, text, bar] of cases) {
      const html = body('lamp', task(stage, percent));
      assert.match(html, new RegExp(`id="flash-stage"[^>]*>${text}<`), stage);
      assert.match(html, new RegExp(`id="flash-bar"[^>]*><i data-w="${bar}">`), stage);
      assert.match(html, new RegExp(`id="flash-percent">${bar}%<`), stage);
    }
    const html = body('lamp', {...task('writing', 1), chip: 'ESP32-C3', mac: '58:cf:79:1a:2b:3c'});
    assert.match(html, /Do not unplug the device/);
    assert.match(html, /&lt;b&gt;sync&lt;\/b&gt;/);
    assert.match(html, /ESP32-C3.*58:cf:79:1a:2b:3c/);
    assert.doesNotMatch(html, /data-key="flash_size"|data-action="close-modal"|start-flash/);
  });

  it('shows a finished install, with the replug advice twice when the device did not restart', () => {
    const done = {active: false, kind: 'flash', slug: 'lamp', stage: 'done', percent: 100, logs: ['ok'], flash: '8MB'};
    const replug = body('lamp', done);
    assert.equal(count(replug, 'Unplug and replug USB once.'), 2);
    assert.doesNotMatch(replug, /has restarted/);
    assert.match(replug, /data-key="flash_size"><dt>Flash size<\/dt><dd class="mono">8MB</);
    assert.doesNotMatch(replug, /cardid-note/);

    const restarted = body('lamp', {...done, restarted: true, cardidOverwritten: true});
    assert.equal(count(restarted, 'Unplug and replug USB once.'), 0);
    assert.match(restarted, /The device has restarted into the new app\./);
    assert.match(restarted, /id="cardid-note">.*identity area.*data-action="reveal-backup"/);
  });

  it('shows a failure with its advice, the restore link and retry', () => {
    const failed = (errorCode, error) =>
        body('lamp', {active: false, kind: 'flash', slug: 'lamp', stage: 'failed', errorCode, error, logs: null});
    assert.match(failed('wrong_chip', 'Detected ESP32-S3'), /id="flash-error">The detected chip is not ESP32-C3/);
    assert.match(failed('wrong_device', 'This backup belongs to A'), /id="flash-error">This backup belongs to A</);
    const html = failed('no_device', 'No device on /dev/x');
    assert.match(html, /Device not found: the selected port is gone\./);
    assert.match(html, /href="#\/tools\/restore" data-action="go-restore"/);
    assert.match(html, /data-action="flash-retry"/);
  });
});
