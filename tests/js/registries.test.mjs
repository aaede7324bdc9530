// Unit tests of the registries through which page modules plug into the
// frame: actions, pages and their top bar links, and the one-owner rule
// that every registry keeps.

import '../../web/app.js';

import assert from 'node:assert/strict';
import {afterEach, beforeEach, describe, it, mock} from 'node:test';

import {listen, onClick, registerActions, registerFields, registerKey} from '../../web/lib/actions.js';
import {ApiError} from '../../web/lib/api.js';
import {registerBleDevicePage} from '../../web/lib/ble-session.js';
import {setCatalog} from '../../web/lib/catalog.js';
import {registerTopItem} from '../../web/lib/frame.js';
import {registerTexts} from '../../web/lib/i18n.js';
import {registerModal, registerOverlay} from '../../web/lib/modal.js';
import {registerInstallWay} from '../../web/lib/plays.js';
import {navLinks, pageFor, registerPage} from '../../web/lib/router.js';
import {S, VIEW_DEFAULTS} from '../../web/lib/state.js';
import {registerWifiTarget} from '../../web/lib/wifi-picker.js';

// A click on an element with data-action `action`; `tag` and `kind` (an
// input's type) shape the element.
function click(action, {tag = 'BUTTON', kind = null} = {}) {
  const el = {
    tagName: tag,
    dataset: {action},
    matches: (selector) => kind !== null && selector.includes(`[type="${kind}"]`),
  };
  const ev = {target: {closest: () => el}, prevented: false};
  ev.preventDefault = () => {
    ev.prevented = true;
  };
  onClick(ev);
  return {el, ev};
}

beforeEach(() => {
  S.lang = 'en';
  S.view = {...VIEW_DEFAULTS};
});

describe('actions', () => {
  it('refuses a name already taken, keeping the first handler and nothing of the refused call', () => {
    const calls = [];
    registerActions({'test-first': (el) => calls.push(['first', el.dataset.action])});
    assert.throws(
        () => registerActions({'test-other': () => calls.push(['other']), 'test-first': () => calls.push(['again'])}),
        /action "test-first" is registered twice/);
    click('test-first');
    click('test-other');
    assert.deepEqual(calls, [['first', 'test-first']]);
    // The frame's own actions are taken as well.
    assert.throws(() => registerActions({'close-modal'() {}}), /registered twice/);
  });

  it('dispatches clicks: links keep their address, radio buttons and check boxes act on change', () => {
    const seen = [];
    registerActions({'test-click': (el, ev) => seen.push([el.tagName, ev.prevented])});
    assert.equal(click('test-click').ev.prevented, false);
    assert.equal(click('test-click', {tag: 'A'}).ev.prevented, true);
    click('test-click', {tag: 'INPUT', kind: 'radio'});
    click('test-click', {tag: 'INPUT', kind: 'checkbox'});
    assert.deepEqual(seen, [['BUTTON', false], ['A', true]]);
    // An unknown action is no error.
    click('test-nobody');
  });
});

describe('a failed action', () => {
  // A page with the toast the error display writes to, and a document that
  // hands the dispatcher its events.
  let toast;
  let heard;
  beforeEach(() => {
    mock.timers.enable({apis: ['setTimeout']});
    toast = {textContent: '', className: '', hidden: true};
    heard = new Map();
    globalThis.document = {
      querySelector: (selector) => (selector === '#toast' ? toast : null),
      getElementById: () => null,
      addEventListener: (type, fn) => heard.set(type, fn),
    };
  });
  afterEach(() => {
    mock.timers.reset();
    delete globalThis.document;
  });
  const settled = () => new Promise((resolve) => setImmediate(resolve));

  it('shows what a rejected handler says, as the error toast, whichever event ran it', async () => {
    let fail = null;
    registerActions({'test-async': () => (fail ? Promise.reject(fail) : Promise.resolve(7))});
    registerFields('change', {'#test-field': () => Promise.reject(fail)});
    listen(document);
    const cases = [
      // [what the handler rejects with, what the toast says]
      [new ApiError('a task runs', 'busy', 400), 'Another task is running. Try again later.'],
      [new ApiError('the site said no', undefined, 403), 'the site said no'],
      [new Error('the device went away'), 'the device went away'],
    ];
    for (const [error, said] of cases) {
      fail = error;
      toast.textContent = '';
      click('test-async');
      await settled();
      assert.deepEqual([toast.textContent, toast.className, toast.hidden], [said, 'toast error', false], said);
      toast.textContent = '';
      heard.get('change')({type: 'change', target: {matches: (s) => s === '#test-field'}});
      await settled();
      assert.equal(toast.textContent, said, 'a field handler ' + said);
    }
    // A handler that succeeds, or returns nothing, shows nothing.
    fail = null;
    toast.textContent = '';
    click('test-async');
    click('test-nobody');
    await settled();
    assert.equal(toast.textContent, '');
  });
});

describe('pages', () => {
  it('adds a top bar link for a page with one, in order, active on its routes', () => {
    registerPage('test-first', {render: () => '', nav: {text: 'nav_first', order: 5}});
    registerPage('test-me', {routes: ['test-me', 'test-mine'], render: () => '', nav: {text: 'nav_me', order: 50}});
    registerPage('test-hidden', {render: () => ''});
    S.view = {...VIEW_DEFAULTS, sort: 'hearts'};
    assert.deepEqual(navLinks({name: 'test-mine'}), [
      {href: '#/test-first', text: 'nav_first', active: false},
      {href: '#/device', text: 'nav_device', active: false},
      {href: '#/?sort=hearts', text: 'nav_plays', active: false},
      {href: '#/tools', text: 'nav_tools', active: false},
      {href: '#/me', text: 'nav_me', active: false},
      {href: '#/test-me', text: 'nav_me', active: true},
    ]);
    const active = (route) => navLinks(route).map((l) => l.active);
    assert.deepEqual(active({name: 'play'}), [false, false, true, false, false, false]);
    // The device page's link stands for its own route; the tools link for
    // every tool; a link may say itself which routes it stands for.
    assert.deepEqual(active({name: 'device'}), [false, true, false, false, false, false]);
    assert.deepEqual(active({name: 'tools', tool: 'backup'}), [false, false, false, true, false, false]);
    assert.deepEqual(active({name: 'tools', tool: null}), [false, false, false, true, false, false]);
    // The settings have their own place in the top bar, not under the personal page's link.
    assert.deepEqual(active({name: 'settings'}), [false, false, false, false, false, false]);
    assert.deepEqual(active({name: 'me', list: 'fav'}), [false, false, false, false, true, false]);
  });

  it('marks a link active on the routes it says it stands for', () => {
    registerPage('test-owner', {render: () => '', nav: {text: 'nav_owner', order: 60, active: ['test-owned']}});
    const owner = (route) => navLinks(route).find((l) => l.href === '#/test-owner').active;
    assert.equal(owner({name: 'test-owned'}), true);
    assert.equal(owner({name: 'test-owner'}), false, 'its own route only when it says so');
  });

  it('draws the page serving the route that shows; routes no page serves get the library route', () => {
    registerPage('test-list', {routes: ['test-route'], shows: (r) => !r.id, render: () => 'list'});
    registerPage('test-item', {routes: ['test-route'], shows: (r) => !!r.id, render: () => 'item'});
    assert.equal(pageFor({name: 'test-route'}).name, 'test-list');
    assert.equal(pageFor({name: 'test-route', id: 'x'}).name, 'test-item');

    const cases = [
      // [library on disk, catalogue loaded, sync running, route, page]
      [false, false, false, 'library', 'welcome'],
      [false, false, true, 'library', 'first-sync'],
      [true, false, true, 'play', 'first-sync'],
      [true, true, true, 'library', 'library'],
      [true, true, false, 'play', 'library'],
      [false, false, false, 'tools', 'tools'],
      [true, true, false, 'tools', 'tools'],
      [true, true, false, 'nowhere', 'library'],
    ];
    for (const [hasIndex, loaded, running, route, want] of cases) {
      S.server = {library: {hasIndex}, sync: {running}};
      setCatalog(loaded ? {plays: []} : null);
      assert.equal(pageFor({name: route}).name, want, JSON.stringify([hasIndex, loaded, running, route]));
    }
  });
});

describe('one owner per name', () => {
  it('every registry refuses a second registration of a name', () => {
    const cases = [
      ['page', () => registerPage('library', {render: () => ''})],
      ['address', () => registerPage('test-path', {render: () => '', paths: {tools: () => null}})],
      ['modal', () => registerModal('flash', {title: () => '', body: () => ''})],
      ['overlay', () => registerOverlay('play', {render: () => '', close() {}})],
      ['text', () => registerTexts({en: {install: 'Install'}})],
      ['field', () => registerFields('input', {'#search'() {}})],
      ['key', () => registerKey('Escape', () => {})],
      ['top bar item', () => registerTopItem('sync', 1, () => '')],
      ['install way', () => registerInstallWay('wireless', () => '')],
      ['Bluetooth device page', () => registerBleDevicePage('device/installer', {body: () => ''})],
      ['Wi-Fi picker', () => registerWifiTarget('inst', {})],
    ];
    for (const [what, again] of cases) assert.throws(again, /registered twice/, what);
  });
});
