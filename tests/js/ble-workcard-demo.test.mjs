// The work-card client against the simulated cards of the demo program,
// through the bridge: a full edit of each edition, and pictures the card
// refuses at its check.

import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {setLanguage} from '../../web/solvenar-ble/util.js';
import {profileConfig, settingsConfig, TYPE_IMAGE, WorkCardClient, WorkCardStatusError} from '../../web/solvenar-ble/workcard.js';
import {until} from '../e2e/harness.mjs';

import {Demo} from './ble-demo.mjs';
import {fixture, rgbPng} from './fixtures/card-pictures.mjs';

const CARD = {
  id: '24:0A:C4:5E:11:03',
  name: 'VRAN-5C0FFEE12345',
  sn: '5C0FFEE12345'
};
const PLIM = {
  id: '24:0A:C4:5E:11:04',
  name: 'PLIM-CARD-5C0FFEE12346',
  sn: '5C0FFEE12346'
};
const TUNE = 'solvenar:d=4,o=5,b=120:c,e,g,c6';

const demo = new Demo();

before(async () => {
  setLanguage('en');
  await demo.start(5);
  await demo.bridge.scan(10);
  await until(async () => {
    const ids = (await demo.bridge.devices()).devices.map((d) => d.id);
    return ids.includes(CARD.id) && ids.includes(PLIM.id);
  }, 'both cards heard');
});

after(async () => {
  setLanguage('zh');
  await demo.stop();
});

// A connected client, with the progress of every exchange recorded.
async function open(card) {
  const conn = await demo.bridge.connect(card.id);
  const client = new WorkCardClient(conn);
  const identity = await client.connect(card.name);
  return {conn, client, identity};
}

function recorder() {
  const seen = [];
  const fn = (f) => seen.push(f);
  fn.seen = seen;
  return fn;
}

function statusOf(promise) {
  return promise.then(() => 'done', (e) => {
    if (!(e instanceof WorkCardStatusError)) throw e;
    return e;
  });
}

describe('a full edit through the bridge', () => {
  it('edits the card edition: profile, avatar, full-screen picture, tune and settings', async () => {
    const {conn, client, identity} = await open(CARD);
    try {
      assert.deepEqual(identity, {provisioned: true, sn: CARD.sn, hardware: 'SOLV-C3'});
      assert.equal(client.timeSyncSupported, true);

      await client.sendConfig(profileConfig({name: 'Brenvik', title: '硬件工程师', intro: '探索 AI 的无限可能'}));
      const avatar = recorder();
      await client.sendAvatar(rgbPng(96, 156), avatar);
      const full = recorder();
      await client.sendFullscreen(fixture('card-240x320-detailed.jpg'), false, full);
      await client.sendScore(`  ${TUNE}\n`);
      await client.sendScore('a:');
      await client.sendConfig(settingsConfig(5, 50));
      for (const seen of [avatar.seen, full.seen]) {
        assert.equal(seen[0], 0);
        assert.equal(seen.at(-1), 1);
        assert.ok(seen.length > 40, `about 50 reports, got ${seen.length}`);
      }
      // The edit is the card's to keep: a new link reads the same identity.
      conn.close();
      assert.deepEqual((await open(CARD)).identity, identity);
    } finally {
      conn.close();
    }
  });

  it('edits the PLIM edition: its name, a built-in avatar and a picture without a mode switch', async () => {
    const {conn, client, identity} = await open(PLIM);
    try {
      assert.deepEqual(identity, {provisioned: true, sn: PLIM.sn, hardware: 'SOLV-C3'});
      await client.sendConfig(profileConfig({name: 'PlimWork'}, true));
      await client.sendPlimAvatar('avatar-08');
      await client.sendFullscreen(fixture('card-240x320.jpg'), true, () => {});
      await client.sendScore(TUNE);
      await client.sendConfig(settingsConfig(0, 100));

      // The card refuses an avatar it does not have, and the card edition's profile keys.
      const missing = await statusOf(client.sendPlimAvatar('avatar-09'));
      assert.equal(missing.message, 'Profile sync failed: invalid avatar name, or the device is missing it');
      const unknown = await statusOf(client.sendConfig({nickname: 'Brenvik', title: 'x', intro: 'y'}));
      assert.equal(unknown.status, 0x14);
      await client.sendPlimAvatar('avatar-01');
    } finally {
      conn.close();
    }
  });
});

describe('pictures the card refuses', () => {
  it('answers a picture failing its check with the card\'s status, and takes the next one', async () => {
    const broken = rgbPng(96, 156);
    broken[broken.length - 30] ^= 0xff;  // image data, so its checksums no longer hold
    const cases = [
      // [what, send, status, message]
      [
        'avatar of another shape', (c) => c.sendAvatar(rgbPng(96, 157)), 0x19,
        'Image failed: image format not supported'
      ],
      ['damaged avatar', (c) => c.sendAvatar(broken), 0x17, 'Image failed: couldn\'t decode the image'],
      [
        'progressive picture', (c) => c.sendFullscreen(fixture('card-240x320-progressive.jpg'), false), 0x19,
        'Image failed: image format not supported'
      ],
      [
        'PNG as the full-screen picture', (c) => c.sendFullscreen(rgbPng(240, 40), false), 0x19,
        'Image failed: image format not supported'
      ],
    ];
    const {conn, client} = await open(CARD);
    try {
      for (const [what, send, status, text] of cases) {
        const e = await statusOf(send(client));
        assert.ok(e instanceof WorkCardStatusError, what);
        assert.deepEqual(
            [e.type, e.status, e.message, e.workspaceUnavailable], [TYPE_IMAGE, status, text, false], what);
        // The link and the card are still good for the next exchange.
        await client.sendAvatar(rgbPng(96, 156));
      }
    } finally {
      conn.close();
    }
  });
});
