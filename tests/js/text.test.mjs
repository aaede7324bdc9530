// Unit tests of the interface's text helpers: formatting, escaping, the
// dictionary and its fallbacks, the error texts and the prose renderer.

// The entry registers every page's texts; under node it starts nothing.
import '../../web/app.js';

import assert from 'node:assert/strict';
import {beforeEach, describe, it} from 'node:test';

import {esc, media} from '../../web/lib/dom.js';
import {countdown, fmtBytes, fmtNum, fmtTime, prose, updatedLabel} from '../../web/lib/format.js';
import {errText, I18N, pick, resolveLang, t} from '../../web/lib/i18n.js';
import {S} from '../../web/lib/state.js';

beforeEach(() => {
  S.lang = 'en';
  S.server = null;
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
    for (const [n, want] of cases) assert.equal(fmtBytes(n), want, `fmtBytes(${n})`);
  });

  it('fmtNum shortens large counts per language', () => {
    assert.equal(fmtNum(9999), '9999');
    assert.equal(fmtNum(undefined), '0');
    assert.equal(fmtNum(12345), '12.3k');
    S.lang = 'zh';
    assert.equal(fmtNum(12345), '1.2万');
    assert.equal(fmtNum(9999), '9999');
  });

  it('countdown rounds seconds up and is empty for unset or past times', () => {
    const now = Date.parse('2026-01-01T00:00:00Z');
    assert.equal(countdown('2026-01-01T00:01:04.200Z', now), '1:05');
    assert.equal(countdown('2026-01-01T00:00:09Z', now), '0:09');
    assert.equal(countdown('2025-12-31T23:59:59Z', now), '');
    assert.equal(countdown('2026-01-01T00:00:00Z', now), '');
    assert.equal(countdown('0001-01-01T00:00:00Z', now), '');
    assert.equal(countdown('', now), '');
    assert.equal(countdown(undefined, now), '');
  });

  it('updatedLabel covers a week', () => {
    const now = Date.parse('2026-03-10T12:00:00Z');
    const ago = (h) => ({updatedAt: new Date(now - h * 3600e3).toISOString()});
    assert.equal(updatedLabel(ago(3), now), 'Updated today');
    assert.equal(updatedLabel(ago(30), now), 'Updated yesterday');
    assert.equal(updatedLabel(ago(24 * 7 + 1), now), 'Updated 7 days ago');
    assert.equal(updatedLabel(ago(24 * 8 + 1), now), '');
    assert.equal(updatedLabel({}, now), '');
    S.lang = 'zh';
    assert.equal(updatedLabel(ago(50), now), '2 天前更新');
  });

  it('fmtTime shows "never" for absent and zero times', () => {
    assert.equal(fmtTime(''), 'Never');
    assert.equal(fmtTime('0001-01-01T00:00:00Z'), 'Never');
    assert.match(fmtTime('2026-03-10T12:34:56Z'), /2026/);
  });

  it('esc replaces the five markup characters', () => {
    assert.equal(esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
    assert.equal(esc(undefined), '');
    assert.equal(esc(0), '0');
  });

  it('media encodes each path part', () => {
    assert.equal(media('plays/a b/gallery/1#.png'), '/media/plays/a%20b/gallery/1%23.png');
    assert.equal(media(''), '');
    assert.equal(media(undefined), '');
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
    assert.equal(pick({zh: '中', en: 'En'}), 'En');
    assert.equal(pick({zh: '中', en: ''}), '中');
    S.lang = 'zh';
    assert.equal(pick({zh: '', en: 'En'}), 'En');
    assert.equal(pick(undefined), '');
  });

  it('errText uses the known code, else the message, else the generic text', () => {
    assert.equal(errText('busy', 'another task is running'), 'Another task is running. Try again later.');
    assert.equal(errText('no_library', 'choose a library folder first'), 'choose a library folder first');
    assert.equal(errText(undefined, 'disk on fire'), 'disk on fire');
    assert.equal(errText(undefined, ''), 'Something went wrong.');
    S.lang = 'zh';
    assert.equal(errText('busy'), '有任务正在进行，请稍后再试。');
  });

  it('resolveLang: saved choice, then system language, then the browser', () => {
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    const browser = (language) =>
        Object.defineProperty(globalThis, 'navigator', {value: {language}, configurable: true, writable: true});
    try {
      browser('zh-TW');
      S.server = {language: 'auto'};
      assert.equal(resolveLang(), 'zh');
      browser('de');
      assert.equal(resolveLang(), 'en');
      S.server = {language: 'auto', systemLanguage: 'zh'};
      assert.equal(resolveLang(), 'zh');
      S.server = {language: 'en', systemLanguage: 'zh'};
      assert.equal(resolveLang(), 'en');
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
        prose(text),
        '<h4>Start</h4>' +
            '<p>line one<br>line <strong>two</strong> with <code>code</code></p>' +
            '<ul><li>a</li><li>b</li></ul>' +
            '<ol><li>first</li><li>second</li><li>third</li></ol>' +
            '<h4>Notes</h4>' +
            '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>',
    );
  });

  it('treats lone CR as a line end and marks in code stay literal', () => {
    assert.equal(prose('a\rb'), '<p>a<br>b</p>');
    assert.equal(prose('`**x**`'), '<p><code>**x**</code></p>');
    assert.equal(prose('**<b>**'), '<p><strong>&lt;b&gt;</strong></p>');
  });

  it('shows the empty text for blank input', () => {
    assert.equal(prose('  \n '), '<p class="muted">Nothing here yet.</p>');
    assert.equal(prose(undefined), '<p class="muted">Nothing here yet.</p>');
  });
});
