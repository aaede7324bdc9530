// The card editor's rules: the characters the card's font draws and the
// message for the others, the lengths of the profile, the tune and the
// settings, and how a saved record becomes the editor's starting point.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {beforeEach, describe, it} from 'node:test';

import {badChars, charProblem, DEFAULTS, fieldCount, fromRecord, parseCharset, profileProblem, settingsValues, tuneToSend,} from '../../web/lib/card-rules.js';
import {I18N} from '../../web/lib/i18n.js';
import {S} from '../../web/lib/state.js';
import {toBase64} from '../../web/solvenar-ble/util.js';

const charset = parseCharset(readFileSync(new URL('../../web/solvenar/charset.txt', import.meta.url), 'utf8'));

// The keys the editor's texts go by.
const KEYS = [
  'pp_title pp_slogan pp_connecting pp_keep pp_failed pp_missing pp_missing_sub pp_unavailable',
  'pp_unavailable_sub pp_restore_usb pp_kovo pp_kovo_sub pp_reconnect pp_other pp_preview pp_plim',
  'pp_profile pp_profile_sub pp_profile_plim pp_name pp_job pp_intro pp_name_ph pp_job_ph pp_intro_ph',
  'pp_bytes pp_chars pp_apply pp_preview_updated pp_name_long pp_profile_bad pp_avatar pp_avatar_sub',
  'pp_avatar_plim pp_plim_n pp_full pp_full_sub pp_pick pp_pick_again pp_show_full pp_show_card',
  'pp_changed pp_pending pp_sync pp_undo pp_none pp_sending pp_synced pp_synced_full pp_fix_first',
  'pp_separate pp_music pp_music_sub pp_score_fmt pp_send pp_clear pp_clearing pp_sending_p',
  'pp_score_bad pp_music_sent pp_music_cleared pp_settings pp_settings_sub pp_sleep pp_sleep_hint',
  'pp_volume pp_volume_hint pp_save pp_saving pp_settings_bad pp_settings_saved pp_chars_bad pp_crop',
  'pp_crop_hint pp_zoom pp_use pp_img_bad pp_img_big pp_sn',
].flatMap((line) => line.split(' '));

beforeEach(() => {
  S.lang = 'en';
});

describe('the editor\'s texts', () => {
  it('has every key in both languages, with the exact texts of the card\'s messages', () => {
    for (const key of KEYS) {
      for (const lang of ['zh', 'en']) assert.ok(I18N[lang][key], `${lang} ${key}`);
    }
    const exact = [
      ['pp_kovo', '这台设备请在沃岚小程序中设置', 'Set up this device in the KOVO mini program'],
      ['pp_preview_updated', '已更新效果', 'Preview updated'],
      ['pp_synced', '已同步到设备', 'Synced to the device'],
      ['pp_fix_first', '个人信息有误，请先修改', 'Please fix your profile first'],
      ['pp_img_bad', '图片读取失败', 'Couldn\'t read the image'],
    ];
    for (const [key, zh, en] of exact) assert.deepEqual([I18N.zh[key], I18N.en[key]], [zh, en], key);
    assert.deepEqual(
        [I18N.zh.pp_pending(3), I18N.en.pp_pending(3)], ['下发 3 项改动到设备', 'Send 3 changes to the device']);
    assert.deepEqual(
        [I18N.zh.pp_sending('头像 2/3'), I18N.en.pp_sending('Avatar 2/3')],
        ['正在下发 头像 2/3', 'Sending Avatar 2/3']);
  });
});

describe('the character check', () => {
  it('lets through what the font draws, and everything when no charset is loaded', () => {
    for (const text
             of [DEFAULTS.intro, DEFAULTS.name, '硬件工程师 no', 'Hello, world! (~_~)', '温度 25°C…、。㛃！（）～']) {
      assert.deepEqual(badChars(text, charset), [], text);
    }
    assert.deepEqual(badChars('，\n😀', null), []);
    assert.equal(charProblem('，\n😀', null), null);
  });

  it('lists the other characters once each, in order, named when unseen, with plain punctuation offered', () => {
    const cases = [
      // [text, English, Chinese]
      [
        '你好，世界，😀',
        'The device can\'t show these characters: ，, 😀. Please change them and try again. Use English punctuation instead: ， → ,.',
        '设备暂不支持以下字符：，、😀，请修改后再发送。可替换为英文标点：， → ,。',
      ],
      [
        'a\nb\tc\u200bd\u00a0e\n',
        'The device can\'t show these characters: line break, tab, zero-width space, non-breaking space. Please change them and try again.',
        '设备暂不支持以下字符：换行、制表符、零宽空格、不换行空格，请修改后再发送。',
      ],
      [
        '“引号”‘单’？：；',
        'The device can\'t show these characters: “, ”, ‘, ’, ？, ：, ；. Please change them and try again. ' +
            'Use English punctuation instead: “ → ", ” → ", ‘ → \', ’ → \', ？ → ?, ： → :, ； → ;.',
        '设备暂不支持以下字符：“、”、‘、’、？、：、；，请修改后再发送。' +
            '可替换为英文标点：“ → "、” → "、‘ → \'、’ → \'、？ → ?、： → :、； → ;。',
      ],
    ];
    for (const [text, en, zh] of cases) {
      S.lang = 'en';
      assert.equal(charProblem(text, charset), en);
      S.lang = 'zh';
      assert.equal(charProblem(text, charset), zh);
    }
  });
});

describe('the profile fields', () => {
  it('counts the trimmed text: bytes for name and title, characters for the introduction', () => {
    const 字28 = '探'.repeat(28);
    const cases = [
      // [field, text, n, m, over, counter]
      ['name', '  Brenvik  ', 7, 47, false, '7/47 bytes'],
      ['name', '名'.repeat(16), 48, 47, true, '48/47 bytes'],
      ['title', '硬件工程师', 15, 47, false, '15/47 bytes'],
      ['intro', 字28, 28, 28, false, '28/28 characters'],
      ['intro', 字28 + '索', 29, 28, true, '29/28 characters'],
      // 28 characters, but four of them take 4 bytes: 24 × 3 + 4 × 4 = 88 bytes.
      ['intro', '探'.repeat(24) + '😀'.repeat(4), 28, 28, true, '28/28 characters'],
    ];
    for (const [field, text, n, m, over, counter] of cases) {
      assert.deepEqual(fieldCount(field, text), {n, m, over, text: counter}, `${field} ${text}`);
    }
    S.lang = 'zh';
    assert.equal(fieldCount('intro', '探索').text, '2/28 字');
    assert.equal(fieldCount('name', 'ab').text, '2/47 字节');
  });

  it('refuses a profile the card cannot take, with the first problem\'s message', () => {
    const ok = {name: 'Brenvik', title: '硬件工程师', intro: DEFAULTS.intro};
    const nameLong = 'The name is a bit long. Please shorten it';
    const bad = 'Job title and intro can\'t be empty. Job title up to 47 bytes, intro up to 28 characters';
    const cases = [
      // [profile, plim, message]
      [ok, false, null],
      [{...ok, intro: '探'.repeat(28)}, false, null],
      [{...ok, intro: '探'.repeat(29)}, false, bad],
      [{...ok, name: '   '}, false, nameLong],
      [{...ok, name: 'x'.repeat(48)}, false, nameLong],
      [{...ok, title: ' '}, false, bad],
      [{...ok, title: 'x'.repeat(48)}, false, bad],
      [{...ok, name: '张，三'}, false, charProblem('，', charset)],
      [{...ok, intro: '你好😀'}, false, charProblem('😀', charset)],
      // The PLIM edition shows only the name: the rest is not looked at.
      [{name: 'PlimWork', title: '', intro: '😀'}, true, null],
      [{name: '', title: 'x', intro: 'y'}, true, nameLong],
    ];
    for (const [profile, plim, want] of cases) {
      assert.equal(profileProblem(profile, plim, charset), want, JSON.stringify(profile));
    }
    assert.match(charProblem('，', charset), /， → ,/);
  });
});

describe('the tune and the settings', () => {
  it('sends the trimmed tune or the clear command, within 1024 bytes', () => {
    assert.equal(tuneToSend(`  ${DEFAULTS.tune}\n`, false), DEFAULTS.tune);
    assert.equal(tuneToSend('anything', true), 'a:');
    assert.equal(tuneToSend('', true), 'a:');
    assert.equal(tuneToSend('   ', false), null);
    assert.equal(tuneToSend('x'.repeat(1024), false), 'x'.repeat(1024));
    assert.equal(tuneToSend('x'.repeat(1025), false), null);
    assert.equal(tuneToSend('音'.repeat(342), false), null);  // 1026 bytes
  });

  it('takes whole numbers in digits, the volume up to 100, and keeps the texts as typed', () => {
    const cases = [
      ['05', '100', {sleepMin: 5, volume: 100, sleepText: '05', volumeText: '100'}],
      ['0', '0', {sleepMin: 0, volume: 0, sleepText: '0', volumeText: '0'}],
      [' 12 ', '50', {sleepMin: 12, volume: 50, sleepText: '12', volumeText: '50'}],
      ['-1', '50', null],
      ['1.5', '50', null],
      ['5', '101', null],
      ['5', '', null],
      ['1e3', '50', null],
      ['5', '+5', null],
    ];
    for (const [sleep, volume, want] of cases)
      assert.deepEqual(settingsValues(sleep, volume), want, `${sleep} ${volume}`);
  });
});

describe('the saved record', () => {
  it('starts from the defaults, per edition', () => {
    const card = fromRecord(null, false);
    assert.deepEqual(
        [
          card.draft.name, card.draft.title, card.draft.intro, card.draft.plimAvatar, card.sleep, card.volume,
          card.score
        ],
        ['Brenvik', '', '探索 AI 的无限可能', 'avatar-01', '5', '50', 'solvenar:d=4,o=5,b=120:c,e,g,c6']);
    assert.deepEqual(card.draft.dirty, {profile: false, avatar: false, picture: false});
    assert.equal(fromRecord(null, true).draft.name, 'PlimWork');
  });

  it('takes each saved key by its rule', () => {
    const png = Uint8Array.of(0x89, 0x50, 0x4e, 0x47);
    const jpeg = Uint8Array.of(0xff, 0xd8, 0xff, 0xd9);
    const full = fromRecord(
        {
          name: 'Ada',
          title: 'Engineer',
          intro: 'Hi',
          plimAvatar: 'avatar-05',
          avatar: toBase64(png),
          fullscreen: toBase64(jpeg),
          sleepMin: '05',
          volume: '100',
          score: '',
        },
        false);
    assert.deepEqual(
        [
          full.draft.name, full.draft.title, full.draft.intro, full.draft.plimAvatar, full.sleep, full.volume,
          full.score
        ],
        ['Ada', 'Engineer', 'Hi', 'avatar-05', '05', '100', '']);
    assert.deepEqual([...full.draft.avatarPng], [...png]);
    assert.deepEqual([...full.draft.fullJpeg], [...jpeg]);
    assert.equal(full.draft.avatarUrl, 'data:image/png;base64,iVBORw==');
    assert.match(full.draft.fullUrl, /^data:image\/jpeg;base64,/);

    // Half a profile, half the settings, an unknown avatar and a broken
    // picture are each left at the default.
    const half = fromRecord(
        {name: '', title: 'Engineer', intro: '', plimAvatar: 'avatar-09', avatar: '%%%', sleepMin: '1'}, false);
    assert.deepEqual(
        [half.draft.name, half.draft.title, half.draft.intro, half.draft.plimAvatar, half.draft.avatarPng, half.sleep],
        ['', '', '探索 AI 的无限可能', 'avatar-01', null, '5']);
  });
});
