// Unit tests of the library: its filter and sort, the featured row, and the
// hash routes that hold its view.

import '../../web/app.js'; // every page registers the addresses it serves

import assert from 'node:assert/strict';
import {beforeEach, describe, it} from 'node:test';

import {catalogKey, setCatalog} from '../../web/lib/catalog.js';
import {featuredPlays, filtered} from '../../web/lib/library-view.js';
import {libraryHash, parseRouteText, viewFromQuery} from '../../web/lib/router.js';
import {S} from '../../web/lib/state.js';

import {catalog, play} from './catalog-fixture.mjs';

beforeEach(() => {
  S.lang = 'en';
  S.server = null;
  setCatalog(null);
});

const view = (v = {}) => ({cat: 'all', tab: 'all', q: '', sort: 'newest', ...v});
const ids = (list) => list.map((p) => p.id);

describe('library filter', () => {
  beforeEach(() => setCatalog(catalog()));

  it('sorts, breaks ties by id and keeps removed plays last', () => {
    assert.deepEqual(ids(filtered(view())), [6, 5, 3, 2, 1, 4]);
    assert.deepEqual(ids(filtered(view({sort: 'downloads'}))), [6, 2, 1, 3, 5, 4]);
  });

  it('matches every search word anywhere in titles, descriptions, author and slug', () => {
    assert.deepEqual(ids(filtered(view({q: ' AB  cd '}))), [2]);
    assert.deepEqual(ids(filtered(view({q: 'cd'}))), [3, 2]);
    assert.deepEqual(ids(filtered(view({q: 'p-5'}))), [5]);
    assert.deepEqual(ids(filtered(view({q: 'ab zz'}))), []);
  });

  it('sorts a new catalogue afresh for the view it sorted last', () => {
    assert.deepEqual(ids(filtered(view({sort: 'hearts', q: 'ab'}))), [2, 1]);
    const c = catalog();
    c.plays = [play(7, {title: {zh: '', en: 'ab'}, hearts: 1}), play(8, {title: {zh: '', en: 'ab'}, hearts: 2})];
    setCatalog(c);
    assert.deepEqual(ids(filtered(view({sort: 'hearts', q: 'ab'}))), [8, 7]);
    assert.deepEqual(ids(filtered(view({sort: 'hearts'}))), [8, 7]);
  });

  it('filters by category, collection and tab; an unknown collection keeps everything', () => {
    assert.deepEqual(ids(filtered(view({cat: 'tools'}))), [3]);
    assert.deepEqual(ids(filtered(view({cat: 'topic:holiday'}))), [3, 2]);
    assert.deepEqual(ids(filtered(view({cat: 'games', tab: 'holiday'}))), [2]);
    assert.deepEqual(ids(filtered(view({tab: 'nope'}))).length, 6);
  });

  it('features the recommendations, topped up from must-play when fewer than four', () => {
    // 4 is removed and 9 unknown: nothing is left of the recommendations.
    assert.deepEqual(ids(featuredPlays()), [5, 3, 2, 1, 6]);
    const c = catalog();
    c.recommendations = [6, 3, 4];
    setCatalog(c);
    assert.deepEqual(ids(featuredPlays()), [6, 3, 5, 2, 1]);
    c.recommendations = [1, 2, 3, 5];
    setCatalog(c);
    assert.deepEqual(ids(featuredPlays()), [1, 2, 3, 5]);
  });

  it('stops the featured row at twelve', () => {
    const c = catalog();
    c.plays = Array.from({length: 20}, (_, i) => play(i + 1));
    c.recommendations = c.plays.map((p) => p.id);
    setCatalog(c);
    assert.equal(featuredPlays().length, 12);
  });
});

describe('routes', () => {
  it('libraryHash holds only values other than the defaults, and parses back', () => {
    assert.equal(libraryHash(view()), '#/');
    assert.equal(libraryHash(view({sort: 'hearts'})), '#/?sort=hearts');
    const v = view({cat: 'topic:must-play', tab: 'holiday', q: 'a b&c'});
    const h = libraryHash(v);
    assert.equal(h, '#/?cat=topic%3Amust-play&tab=holiday&q=a+b%26c');
    assert.deepEqual(viewFromQuery(h.slice(h.indexOf('?') + 1)), v);
    assert.deepEqual(viewFromQuery('sort=bogus'), view());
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
    for (const [hash, want] of cases) assert.deepEqual(parseRouteText(hash), want, hash);
  });

  it('catalogKey changes with the folder, the index and the sync time', () => {
    const key = (library) => catalogKey({library});
    const a = key({dir: '/x', hasIndex: true, syncedAt: '2026-01-01T00:00:00Z'});
    assert.notEqual(a, key({dir: '/y', hasIndex: true, syncedAt: '2026-01-01T00:00:00Z'}));
    assert.notEqual(a, key({dir: '/x', hasIndex: false, syncedAt: '2026-01-01T00:00:00Z'}));
    assert.notEqual(a, key({dir: '/x', hasIndex: true, syncedAt: '2026-01-02T00:00:00Z'}));
    assert.equal(a, key({dir: '/x', hasIndex: true, syncedAt: '2026-01-01T00:00:00Z'}));
  });
});
