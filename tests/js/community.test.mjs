// Unit tests of the community rules that need no page: mobile numbers and
// e-mail addresses of the sign-in dialog, the country picker's list and
// search, and what the comment composer accepts and sends.

import '../../web/app.js';

import assert from 'node:assert/strict';
import {beforeEach, describe, it} from 'node:test';

import {commentRequest, composerProblem} from '../../web/lib/comments.js';
import {displayName, siteUrl} from '../../web/lib/community.js';
import {PHONE_COUNTRIES} from '../../web/lib/phone-countries.js';
import {countryGroups, normalizePhone, validEmail} from '../../web/lib/sign-in.js';
import {S} from '../../web/lib/state.js';
import {listItems} from '../../web/pages/me.js';

beforeEach(() => {
  S.lang = 'en';
});

describe('sign-in targets', () => {
  it('normalizes mobile numbers to E.164 per chosen country; a typed prefix wins', () => {
    const cases = [
      // [typed, country, E.164 or null]
      ['13812345678', 'CN', '+8613812345678'],
      [' 86 138-1234-5678 ', 'CN', '+8613812345678'],
      ['+86 (138) 1234.5678', 'GB', '+8613812345678'],
      ['008613812345678', 'US', '+8613812345678'],
      ['+86 12345', 'CN', null],
      ['+8612345678901', 'GB', null],
      ['12345678', 'CN', null],
      ['+44 7700 900123', 'CN', '+447700900123'],
      ['0044 7700 900123', 'CN', '+447700900123'],
      ['07700 900123', 'GB', '+447700900123'],
      ['(202) 555-0123', 'US', '+12025550123'],
      ['0301234567', 'DE', '+49301234567'],
      ['000123', 'GB', null],
      ['1234', 'JP', null],
      ['+0123456789', 'GB', null],
      ['+1234567890123456', 'GB', null],
      ['1+2345678', 'GB', null],
      ['12ab34567', 'GB', null],
      ['', 'GB', null],
      ['1'.repeat(81), 'GB', null],
    ];
    for (const [typed, iso, want] of cases) assert.equal(normalizePhone(typed, iso), want, `${typed} in ${iso}`);
  });

  it('takes an address with one "@" between parts, no white space and a dot after the "@"', () => {
    const cases = [
      ['ada@example.com', true],
      ['a.b+c@mail.example.cn', true],
      ['ada@example', false],
      ['ada.example.com', false],
      ['@example.com', false],
      ['ada@', false],
      ['a@b@example.com', false],
      ['ada lovelace@example.com', false],
      ['', false],
    ];
    for (const [text, want] of cases) assert.equal(validEmail(text), want, text);
  });
});

describe('country picker', () => {
  const isoOf = (groups) => groups.flatMap((g) => g.rows.map((r) => r[0]));

  it('holds 142 regions once each, the four pinned first without a group', () => {
    assert.equal(PHONE_COUNTRIES.length, 142);
    assert.equal(new Set(PHONE_COUNTRIES.map((r) => r[0])).size, 142);
    assert.deepEqual(
        PHONE_COUNTRIES.slice(0, 4).map((r) => [r[0], r[1], r[3]]),
        [['CN', '86', ''], ['HK', '852', ''], ['MO', '853', ''], ['TW', '886', '']]);
    for (const r of PHONE_COUNTRIES.slice(4)) {
      assert.match(r[1], /^[1-9]\d{0,2}$/, r[0]);
      assert.match(r[3], /^[A-Z]$/, r[0]);
    }
  });

  it('groups by pinyin letter in Chinese, keeping the list order', () => {
    S.lang = 'zh';
    const groups = countryGroups('');
    assert.deepEqual(groups.map((g) => g.letter), ['', ...'ABDEFGHJKLMNPRSTWXYZ']);
    assert.deepEqual(isoOf(groups), PHONE_COUNTRIES.map((r) => r[0]));
    const m = groups.find((g) => g.letter === 'M').rows.map((r) => r[2]);
    assert.equal(m[4], '北马其顿');
  });

  it('sorts and groups by English name without accents in English', () => {
    const groups = countryGroups('');
    assert.deepEqual(isoOf(groups.slice(0, 1)), ['CN', 'HK', 'MO', 'TW']);
    const letters = groups.slice(1).map((g) => g.letter);
    assert.deepEqual(letters, [...letters].sort());
    assert.equal(new Set(letters).size, letters.length);
    const a = groups.find((g) => g.letter === 'A').rows.map((r) => r[0]);
    assert.equal(a[0], 'AF');
    assert.ok(a.includes('AX'), 'Åland Islands is filed under A');
    assert.ok(groups.find((g) => g.letter === 'C').rows.some((r) => r[0] === 'CI'), 'Côte d’Ivoire is under C');
    assert.equal(isoOf(groups).length, 142);
  });

  it('searches names in both languages, the ISO code and the start of the calling code', () => {
    S.lang = 'zh';
    assert.deepEqual(isoOf(countryGroups('+44')), ['GG', 'IM', 'GB', 'JE']);
    assert.deepEqual(isoOf(countryGroups('中国')), ['CN', 'HK', 'MO', 'TW']);
    assert.deepEqual(isoOf(countryGroups('85')), ['HK', 'MO', 'KH', 'LA']);
    S.lang = 'en';
    assert.deepEqual(isoOf(countryGroups('+44')), ['GG', 'IM', 'JE', 'GB']);
    assert.deepEqual(isoOf(countryGroups('英国')), ['GB']);
    assert.deepEqual(isoOf(countryGroups(' COTE ')), ['CI']);
    assert.deepEqual(isoOf(countryGroups('ÅLAND')), ['AX', 'NZ']);
    assert.deepEqual(isoOf(countryGroups('xk')), ['XK']);
    const x = isoOf(countryGroups('x'));
    assert.ok(x.includes('LU') && x.includes('MX'), x.join());
    assert.ok(!x.includes('XK'), 'an ISO code matches only as a whole');
    assert.deepEqual(countryGroups('nowhere-land'), []);
  });
});

describe('comment composer', () => {
  const composer = (c) => ({kind: 'review', rating: 0, body: '', replyTo: null, ...c});

  it('asks for text first, then a rating for a review; a suggestion or a reply needs none', () => {
    const cases = [
      [{body: '  \n ', rating: 5}, 'c_need_body'],
      [{body: 'Good', rating: 0}, 'c_need_rating'],
      [{body: 'Good', rating: 6}, 'c_need_rating'],
      [{body: 'Good', rating: 4}, null],
      [{body: 'Good', kind: 'suggestion'}, null],
      [{body: 'Thanks', replyTo: {id: 7, name: 'Ada'}}, null],
      [{body: '', replyTo: {id: 7, name: 'Ada'}}, 'c_need_body'],
    ];
    for (const [c, want] of cases) assert.equal(composerProblem(composer(c)), want, JSON.stringify(c));
  });

  it('sends the trimmed text, a rating only with a review, and a reply as a suggestion', () => {
    assert.deepEqual(
        commentRequest(composer({body: ' Nice \n', rating: 5})), {body: 'Nice', kind: 'review', rating: 5});
    assert.deepEqual(
        commentRequest(composer({body: 'Idea', kind: 'suggestion', rating: 3})), {body: 'Idea', kind: 'suggestion'});
    assert.deepEqual(
        commentRequest(composer({body: 'Agreed', rating: 2, replyTo: {id: 7, name: 'Ada'}})),
        {body: 'Agreed', kind: 'suggestion', parentCommentId: 7});
  });
});

describe('site answers', () => {
  it('names a user, places site pictures on the origin and finds a list\'s items', () => {
    assert.equal(displayName({name: '', email: 'a@b.cn', maskedPhone: '+86138****5678'}), 'a@b.cn');
    assert.equal(displayName({maskedPhone: '+86138****5678'}), '+86138****5678');
    assert.equal(siteUrl('/media/a.png', 'https://site.example'), 'https://site.example/media/a.png');
    assert.equal(siteUrl('media/a.png', 'https://site.example'), 'https://site.example/media/a.png');
    assert.equal(siteUrl('HTTPS://cdn.example/a.png', 'https://site.example'), 'HTTPS://cdn.example/a.png');
    assert.equal(siteUrl('', 'https://site.example'), '');
    assert.deepEqual(listItems({history: [1], items: [2]}), [2]);
    assert.deepEqual(listItems({submissions: [3]}), [3]);
    assert.deepEqual(listItems({items: 'no'}), []);
  });
});
