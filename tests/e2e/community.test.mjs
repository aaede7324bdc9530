// The community features as a user meets them, against the fake site through
// the app's relay: signed out, then the sign-in dialog by keyboard and its
// country picker, signing in by mobile (a refused number, the terms, a wrong
// code, the code's cooldown), likes and saves of a play, a review with a
// rating and a reply, the "Me" page with its lists and messages, an install
// landing in the history, signing out, and signing in by e-mail.

import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {assertAccessible, Bench, control, focusInfo, screenshotPath, screenshotsAtSizes, until, waitHeard} from './harness.mjs';

const PHONE_TYPED = '07700 900123';
const PHONE = '+447700900123';
const PHONE_SHOWN = '+4477****0123';  // as the site masks it

// The count as the page writes it (English).
const shown = (n) => (n < 10000 ? String(n) : (n / 1000).toFixed(1) + 'k');

describe('community', () => {
  const bench = new Bench('solvenar-e2e-community-');
  let play;  // the play liked, saved and commented on
  let kind;  // its engagement kind

  const site = () => bench.site.origin;
  const siteJSON = async (path) => (await fetch(site() + path)).json();
  const codeFor = async (target) => (await siteJSON('/_control/account')).codes[target] || '';
  const siteCalls = async (method, path) =>
      (await siteJSON('/_control/log')).requests.filter((r) => r.method === method && r.path === path).length;
  // A call of the site made by the app's relay, with the app's session.
  const relay = async (method, path, query = '') => (await bench.api('community', {method, path, query})).data;
  const engagement = async () =>
      (await siteJSON(`/api/engagement?targets=${kind}:${play.slug}`)).engagement[`${kind}:${play.slug}`];

  async function open(hash) {
    await bench.page.evaluate((h) => {
      location.hash = h;
    }, hash);
  }

  async function toastSays(text) {
    await bench.page.waitForFunction((t) => document.querySelector('#toast')?.innerText === t, text);
  }

  // Another member of the site, signed in by its own client.
  async function member(email) {
    let cookie = '';
    const call = async (method, path, body = {}) => {
      const {csrfToken} = await siteJSON('/api/session');
      const headers = {'X-CSRF-Token': csrfToken, 'Origin': site(), 'Content-Type': 'application/json'};
      if (cookie) headers.Cookie = cookie;
      const res =
          await fetch(site() + path, {method, headers, body: method === 'GET' ? undefined : JSON.stringify(body)});
      const set = res.headers.get('set-cookie');
      if (set) cookie = set.split(';')[0];
      return {status: res.status, data: await res.json()};
    };
    await call('POST', '/api/auth/code-login/verification-code/request', {email, channel: 'email'});
    const signed = await call(
        'POST', '/api/auth/code-login',
        {email, channel: 'email', verification_code: await codeFor(email), terms_accepted: true});
    assert.equal(signed.status, 200, JSON.stringify(signed.data));
    return call;
  }

  async function openPlay() {
    await open('#/play/' + play.slug);
    await bench.page.locator('#detail #engage').waitFor();
  }

  before(async () => {
    await bench.start(24);
    await bench.sync();
    // A play whose counts stay below the shortened form, so that one more shows.
    play = bench.catalog.plays.find(
        (p) => !p.removed && p.downloadable && p.hearts < 9000 && p.favorites < 9000 && p.downloads < 9000);
    assert.ok(play, 'the catalogue has a play with small counts');
    kind = play.source === 'official' || play.official ? 'official' : 'community';
  });

  after(() => bench.stop());

  it('signed out: offers sign-in, counts a view, passes on a refused like and asks to sign in for a save', async () => {
    const {page} = bench;
    await page.locator('#account-signin').waitFor();
    assert.equal(await page.locator('#account-signin').innerText(), 'Sign in');
    assert.equal(await page.locator('#topnav a[href="#/me"]').innerText(), 'Me');

    const views = (await engagement()).views;
    await openPlay();
    await until(async () => (await engagement()).views === views + 1, 'opening the play counts a view');
    const detail = page.locator('#detail');
    assert.equal(await detail.locator('#eng-like b').innerText(), shown(play.hearts));
    assert.equal(await detail.locator('#eng-save b').innerText(), shown(play.favorites));
    assert.equal(await detail.locator('#eng-downloads b').innerText(), shown(play.downloads));

    // A like is sent as it is; the site's refusal is shown and nothing changes.
    await detail.locator('#eng-like').click();
    await toastSays('请先登录');
    assert.equal(await page.locator('#toast').getAttribute('class'), 'toast error');
    assert.equal(await detail.locator('#eng-like').getAttribute('aria-pressed'), 'false');
    assert.equal(await page.locator('#account-signin').count(), 1);

    // A save asks for an account first, without a call.
    const follows = await siteCalls('PUT', `/api/me/follows/play/${play.id}`);
    await detail.locator('#eng-save').click();
    await page.locator('#dialog-account').waitFor();
    assert.equal(await page.locator('#toast').innerText(), 'Please sign in first');
    assert.equal(await siteCalls('PUT', `/api/me/follows/play/${play.id}`), follows);
    await assertAccessible(page, 'the sign-in dialog');
    await page.keyboard.press('Escape');
    await page.locator('#dialog-account').waitFor({state: 'detached'});
    assert.equal((await focusInfo(page)).id, 'eng-save', 'focus goes back to the save button');

    // The "Me" page offers sign-in in place of the account and its lists.
    await open('#/me');
    await page.locator('#me-signin').waitFor();
    assert.equal(await page.locator('#me-signin h2').innerText(), 'Sign in to your community account');
    assert.equal(await page.locator('#me-row-signout').count(), 0);
    await assertAccessible(page, 'the Me page signed out');
    await screenshotsAtSizes(page, 'community-me-signed-out');
    await page.locator('#me-row-fav').click();
    await page.locator('#dialog-account').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#dialog-account').waitFor({state: 'detached'});
  });

  it('keeps the sign-in dialog in the keyboard\'s reach: Tab goes round, the picker by arrows, Escape steps back',
     async () => {
       const {page} = bench;
       await page.locator('#account-signin').focus();
       await page.keyboard.press('Enter');
       await page.locator('#dialog-account').waitFor();
       assert.equal((await focusInfo(page)).id, 'dialog-account', 'the dialog takes focus');

       // Tab visits every control once and comes back round; Shift+Tab goes the other way.
       const stops = [];
       for (let i = 0; i < 30; i++) {
         await page.keyboard.press('Tab');
         const f = await focusInfo(page);
         assert.equal(f.inDialog, 'dialog-account', `focus stays in the dialog (${f.tag}#${f.id})`);
         const name = f.id || f.action;
         if (stops.includes(name)) break;
         stops.push(name);
       }
       assert.deepEqual(stops, [
         'close-modal', 'login-ch-phone', 'login-ch-email', 'login-country', 'login-phone', 'login-code', 'login-send',
         'login-submit', 'login-terms', 'login-terms-link', 'login-privacy-link'
       ]);
       assert.equal((await focusInfo(page)).action, 'close-modal', 'Tab from the last control wraps to the first');
       await page.keyboard.press('Shift+Tab');
       assert.equal((await focusInfo(page)).id, 'login-privacy-link', 'Shift+Tab from the first wraps to the last');

       // The picker: a search, the arrows down the list, Enter to choose.
       await page.locator('#login-country').focus();
       await page.keyboard.press('Enter');
       await page.locator('#cc-picker').waitFor();
       assert.equal((await focusInfo(page)).id, 'cc-search');
       await assertAccessible(page, 'the country picker');
       await page.screenshot({path: screenshotPath('community-country-picker')});
       await page.keyboard.type('united');
       await until(async () => (await page.locator('#cc-list .cc-row').count()) === 3, 'the search narrows the list');
       assert.deepEqual(
           await page.locator('#cc-list .cc-name').allInnerTexts(),
           ['United Arab Emirates', 'United Kingdom', 'United States']);
       await page.keyboard.press('ArrowDown');
       await page.keyboard.press('ArrowDown');
       assert.equal((await focusInfo(page)).data.key, 'GB');
       await page.keyboard.press('Enter');
       await page.locator('#cc-picker').waitFor({state: 'detached'});
       assert.equal((await focusInfo(page)).id, 'login-country');
       assert.equal(await page.locator('#login-country').innerText(), '+44');

       // A search that finds nothing says so; Escape leaves the picker, then the dialog.
       await page.keyboard.press('Enter');
       await page.locator('#cc-search').fill('zzz');
       await page.locator('#cc-none').waitFor();
       assert.equal(await page.locator('#cc-none').innerText(), 'No match');
       await assertAccessible(page, 'the country picker finding nothing');
       await page.keyboard.press('Escape');
       await page.locator('#cc-picker').waitFor({state: 'detached'});
       assert.equal(await page.locator('#dialog-account').count(), 1, 'the dialog stays');
       assert.equal((await focusInfo(page)).id, 'login-country');
       await page.keyboard.press('Escape');
       await page.locator('#dialog-account').waitFor({state: 'detached'});
       assert.equal((await focusInfo(page)).id, 'account-signin', 'focus goes back to the sign-in button');
     });

  it('signs in by mobile: a refused number, the terms, a wrong code and the code\'s cooldown first', async () => {
    const {page} = bench;
    await page.locator('#account-signin').click();
    const dialog = page.locator('#dialog-account');
    await dialog.waitFor();
    assert.equal(await dialog.locator('#login-country').innerText(), '+44', 'the country chosen before stays');

    await dialog.locator('#login-phone').fill('12');
    await dialog.locator('#login-send').click();
    await dialog.locator('#login-error').waitFor();
    assert.equal(
        await dialog.locator('#login-error').innerText(),
        'Enter a valid mobile number, or the full number with its country code.');
    await waitHeard(page, 'assertive', /^Enter a valid mobile number/);
    await assertAccessible(page, 'the sign-in dialog with an error');
    await screenshotsAtSizes(page, 'community-login-error');

    // The number typed with its leading zero under GB goes out in E.164.
    await dialog.locator('#login-phone').fill(PHONE_TYPED);
    await dialog.locator('#login-send').click();
    await toastSays('验证码已发送');
    assert.equal(await dialog.locator('#login-error').count(), 0);
    assert.equal((await focusInfo(page)).id, 'login-code', 'the code field is next');
    const code = await codeFor(PHONE);
    assert.match(code, /^\d{6}$/, 'the site sent a code to the E.164 number');

    // No second code for a minute: the button is off and counts down.
    const send = dialog.locator('#login-send');
    assert.ok(await send.isDisabled());
    const first = Number((await send.innerText()).match(/^(\d+) s$/)[1]);
    assert.ok(first <= 60 && first > 50, `starts near 60: ${first}`);
    await until(
        async () => Number((await send.innerText()).match(/^(\d+) s$/)[1]) < first, 'the count goes down', 5000);
    assert.ok(await send.isDisabled());
    assert.equal(await siteCalls('POST', '/api/auth/code-login/verification-code/request'), 1);

    // The terms are asked for before anything is sent.
    const wrong = code === '000000' ? '000001' : '000000';
    await dialog.locator('#login-code').fill(wrong);
    await dialog.locator('#login-submit').click();
    await until(async () => (await dialog.locator('#login-error').count()) === 1, 'the terms error');
    assert.equal(
        await dialog.locator('#login-error').innerText(),
        'Please read and agree to the Terms of Service and Privacy Policy first.');
    assert.equal(await siteCalls('POST', '/api/auth/code-login'), 0, 'nothing was sent');

    // A wrong code: the site's own words, in the dialog. Enter signs in from a field.
    await dialog.locator('#login-terms').check();
    await dialog.locator('#login-code').press('Enter');
    await page.waitForFunction(() => document.querySelector('#login-error')?.innerText === '验证码错误或已过期');
    assert.equal(await siteCalls('POST', '/api/auth/code-login'), 1);

    await dialog.locator('#login-code').fill(code);
    await dialog.locator('#login-submit').click();
    await dialog.waitFor({state: 'detached'});
    await toastSays(`Welcome back, ${PHONE_SHOWN}`);
    const chip = page.locator('#account-chip');
    await chip.waitFor();
    assert.equal(await chip.locator('.account-name').innerText(), PHONE_SHOWN);
    assert.equal(await chip.getAttribute('href'), '#/me');
    await until(async () => (await chip.locator('.count-badge').count()) === 1, 'the unread count');
    assert.equal(await chip.locator('.count-badge').innerText(), '1', 'the site\'s welcome message');
  });

  it('likes and saves a play, and the counts follow', async () => {
    const {page} = bench;
    await openPlay();
    const like = page.locator('#eng-like');
    const save = page.locator('#eng-save');
    const hearts = (await engagement()).hearts;
    await until(async () => (await like.locator('b').innerText()) === shown(hearts), 'the site\'s count');

    await like.click();
    await until(async () => (await like.getAttribute('aria-pressed')) === 'true', 'liked');
    assert.deepEqual(
        [await like.locator('span').innerText(), await like.locator('b').innerText()], ['Liked', shown(hearts + 1)]);
    assert.equal((await engagement()).hearts, hearts + 1);
    await like.click();
    await until(async () => (await like.getAttribute('aria-pressed')) === 'false', 'unliked');
    assert.equal(await like.locator('b').innerText(), shown(hearts));
    await like.click();
    await until(async () => (await like.locator('b').innerText()) === shown(hearts + 1), 'liked again');

    await save.click();
    await until(async () => (await save.getAttribute('aria-pressed')) === 'true', 'saved');
    assert.deepEqual(
        [await save.locator('span').innerText(), await save.locator('b').innerText()],
        ['Saved', shown(play.favorites + 1)]);
    assert.equal((await relay('GET', `/api/me/follows/play/${play.id}`)).saved, true);
    assert.equal((await focusInfo(page)).id, 'eng-save', 'focus stays on the button');
    await assertAccessible(page, 'a play liked and saved');
    await screenshotsAtSizes(page, 'community-play-engagement', '#engage');

    // Opened again, the page asks the site: still liked and saved.
    await open('#/');
    await page.locator('#detail').waitFor({state: 'detached'});
    await openPlay();
    await until(async () => (await like.getAttribute('aria-pressed')) === 'true', 'liked after reopening');
    await until(async () => (await save.getAttribute('aria-pressed')) === 'true', 'saved after reopening');
  });

  it('posts a review with a rating, a reply, and a moderated comment that is then deleted', async () => {
    const {page} = bench;
    await openPlay();
    await page.locator('#eng-comments').click();
    const tab = page.locator('#detail-tab-comments');
    assert.equal(await tab.getAttribute('aria-selected'), 'true', 'the comments counter opens the tab');
    await page.locator('#comments-status').waitFor();
    await until(
        async () => (await page.locator('#comments-status').innerText()) === 'No comments yet. Be the first.',
        'the empty list');

    // The composer asks for text, then for stars.
    const post = page.locator('#c-post');
    await post.click();
    await page.locator('#c-error').waitFor();
    assert.equal(await page.locator('#c-error').innerText(), 'Please write something');
    await page.locator('#c-body').fill('Works well on my desk clock.');
    await post.click();
    await until(async () => (await page.locator('#c-error').innerText()) === 'Choose 1–5 stars', 'the rating error');
    await assertAccessible(page, 'the comment composer with an error');
    await page.locator('label[for="c-rating-4"]').click();
    assert.equal(await page.locator('#c-error').count(), 0);
    assert.equal(await page.locator('#c-body').inputValue(), 'Works well on my desk clock.', 'the text is kept');
    await post.click();
    await toastSays('Posted');
    const review = page.locator('#comment-list > .comment').first();
    await review.waitFor();
    assert.equal(await review.locator('.comment-body').innerText(), 'Works well on my desk clock.');
    assert.equal(await review.locator('.comment-author').innerText(), PHONE_SHOWN);
    assert.equal(await review.locator('.stars').getAttribute('aria-label'), '4/5');
    assert.equal(await page.locator('#c-summary > span').last().innerText(), '4.0 · 1 rating');
    assert.equal(await page.locator('#c-summary .stars').getAttribute('aria-label'), '4/5');
    assert.equal(await page.locator('#c-body').inputValue(), '', 'the composer is reset');
    assert.equal(await tab.innerText(), 'Comments 1');

    // A reply needs no rating and sits under its comment.
    await review.locator('[data-action="c-reply"]').click();
    assert.equal(await page.locator('#c-replying').innerText(), `Replying to ${PHONE_SHOWN} Cancel`);
    assert.equal((await focusInfo(page)).id, 'c-body');
    assert.equal(await page.locator('#c-rating').count(), 0);
    await page.locator('#c-body').fill('And the weather page too.');
    await post.click();
    await review.locator('.replies .comment').waitFor();
    assert.equal(await review.locator('.replies .comment-body').innerText(), 'And the weather page too.');
    assert.equal(await review.locator('.replies [data-action="c-reply"]').count(), 0, 'no reply to a reply');

    // A like of a comment.
    const likeReview = review.locator('[data-action="c-like"]').first();
    await likeReview.click();
    await until(async () => (await likeReview.getAttribute('aria-pressed')) === 'true', 'comment liked');
    assert.equal(await likeReview.innerText(), '1');
    await assertAccessible(page, 'the comments tab');
    await screenshotsAtSizes(page, 'community-comments', '#comments');

    // Moderated: the comment waits, marked for its author, and goes on request.
    await control(site(), {moderate: true});
    await page.locator('#c-kind-suggestion').click();
    assert.equal(await page.locator('#c-rating').count(), 0, 'a suggestion has no stars');
    await page.locator('#c-body').fill('A dark theme, please.');
    await post.click();
    await toastSays('Sent. It will show once it is approved.');
    await control(site(), {moderate: false});
    const pending = page.locator('#comment-list > .comment', {hasText: 'A dark theme, please.'});
    await pending.waitFor();
    assert.equal(await pending.locator('.chip.amber').innerText(), 'In review');
    await pending.locator('[data-action="c-delete"]').click();
    assert.equal(await pending.locator('.c-confirm').innerText(), 'Delete this comment?');
    assert.equal((await focusInfo(page)).action, 'c-delete-yes');
    await page.keyboard.press('Enter');
    await toastSays('Deleted');
    await pending.waitFor({state: 'detached'});
    assert.equal(await page.locator('#comment-list > .comment').count(), 1);
  });

  it('shows the "Me" page, its lists, and marks messages read one by one and all at once', async () => {
    const {page} = bench;
    // Another member answers the review: a second message.
    const other = await member('b@example.org');
    const comments = (await other('GET', `/api/plays/${play.slug}/comments`)).data.comments;
    const answered = await other(
        'POST', `/api/plays/${play.slug}/comments`,
        {body: 'Agreed!', kind: 'suggestion', parentCommentId: comments[0].id});
    assert.equal(answered.status, 200);
    await control(site(), {
      submissions: [
        {slug: 'my-clock', title: {zh: '我的时钟', en: 'My clock'}, status: 'pending'},
        {slug: 'my-game', status: 'rejected'},
      ],
    });

    // The page starts anew: the program kept the session.
    await page.reload();
    await open('#/me');
    await page.locator('#me-card').waitFor();
    await until(async () => (await page.locator('#me-name').count()) === 1, 'the account');
    assert.equal(await page.locator('#me-name').innerText(), PHONE_SHOWN);
    assert.equal(await page.locator('#me-followers').innerText(), '0 followers');
    await until(async () => (await page.locator('#me-row-messages .count-badge').count()) === 1, 'the unread badge');
    assert.equal(await page.locator('#me-row-messages .count-badge').innerText(), '2');
    assert.equal(await page.locator('.navlink.active').innerText(), 'Me');
    await assertAccessible(page, 'the Me page');
    await screenshotsAtSizes(page, 'community-me');

    await page.locator('#me-row-messages').click();
    const unread = page.locator('#me-list .msg.unread');
    await until(async () => (await unread.count()) === 2, 'two unread messages');
    assert.equal(await page.locator('#msg-read-all').innerText(), 'Mark all as read');
    await assertAccessible(page, 'the messages');
    await unread.first().locator('button').click();
    await until(async () => (await unread.count()) === 1, 'one read at once');
    await until(
        async () => (await relay('GET', '/api/me/notifications', 'status=unread')).unreadCount === 1,
        'the site has it read');
    await page.locator('#msg-read-all').click();
    await until(async () => (await unread.count()) === 0, 'all read');
    assert.equal(await page.locator('#msg-read-all').count(), 0);
    assert.equal((await relay('GET', '/api/me/notifications', 'status=unread')).unreadCount, 0);
    assert.equal(await page.locator('#account-chip .count-badge').count(), 0);

    // Saved and liked plays are the library's own, opening their page.
    for (const list of ['fav', 'likes']) {
      await open('#/me/' + list);
      const link = page.locator(`#me-list a[href="#/play/${play.slug}"]`);
      await link.waitFor();
      assert.equal(await link.locator('.me-play-title').innerText(), play.title.en || play.title.zh);
      await assertAccessible(page, `the ${list} list`);
    }
    await page.locator(`#me-list a[href="#/play/${play.slug}"]`).click();
    await page.locator('#detail').waitFor();

    await open('#/me/mine');
    await page.locator('#me-list').waitFor();
    assert.deepEqual(await page.locator('#me-list .me-sub .me-play-title').allInnerTexts(), ['My clock', 'my-game']);
    assert.deepEqual(await page.locator('#me-list .me-sub .chip').allInnerTexts(), ['In review', 'Not approved']);
    assert.match(await page.locator('#mine-note').innerText(), /creator center/);
    await assertAccessible(page, 'the submissions');

    await open('#/me/history');
    await page.locator('#me-empty').waitFor();
    assert.equal(await page.locator('#me-empty').innerText(), 'Nothing here yet.');
  });

  it('records an install in the history, which tells of a newer version', async () => {
    const {page} = bench;
    await bench.plug();
    await bench.openInstall(play.slug);
    await bench.startInstall();
    await page.locator('#dialog-flash #flash-done').waitFor({timeout: 120000});
    await page.locator('#dialog-flash #flash-done').click();
    await until(
        async () => (await relay('GET', '/api/me/install-history')).history.length === 1, 'the install recorded');
    const [entry] = (await relay('GET', '/api/me/install-history')).history;
    assert.deepEqual(
        [entry.slug, entry.revisionId, entry.firmwareSha256.toLowerCase()],
        [play.slug, play.revisionId, play.firmware.sha256.toLowerCase()]);
    await bench.stopEmulator();

    await open('#/me/history');
    const row = page.locator(`#me-list a[href="#/play/${play.slug}"]`);
    await row.waitFor();
    assert.equal(await row.locator('.chip').count(), 0);
    await control(site(), {bump: [play.id]});
    await open('#/me');
    await open('#/me/history');
    await page.locator(`#me-list a[href="#/play/${play.slug}"] .chip.amber`).waitFor();
    assert.equal(await row.locator('.chip.amber').innerText(), 'New version available');
  });

  it('signs out, then in by e-mail from the comments', async () => {
    const {page} = bench;
    await open('#/me');
    await page.locator('#me-row-signout').click();
    await toastSays('Signed out');
    await page.locator('#account-signin').waitFor();
    await page.locator('#me-signin').waitFor();
    await until(async () => (await relay('GET', '/api/me')).detail === '请先登录', 'the site session ended');

    await openPlay();
    await until(
        async () => (await page.locator('#eng-like').getAttribute('aria-pressed')) === 'false',
        'the like is no longer shown as the user\'s');
    const hearts = (await engagement()).hearts;
    const follows = await siteCalls('GET', `/api/me/follows/play/${play.id}`);

    // Signed out, the comments offer sign-in in place of the composer.
    await page.locator('#eng-comments').click();
    assert.equal(await page.locator('#composer p').innerText(), 'Sign in to join the conversation.');
    assert.equal(await page.locator('#composer #c-signin').innerText(), 'Sign in');
    await page.locator('#c-signin').click();
    const dialog = page.locator('#dialog-account');
    await dialog.waitFor();
    await dialog.locator('#login-ch-email').click();
    assert.equal(await dialog.locator('#login-ch-email').getAttribute('aria-pressed'), 'true');
    await dialog.locator('#login-email').fill('ada@example');
    await dialog.locator('#login-send').click();
    await until(async () => (await dialog.locator('#login-error').count()) === 1, 'the address refused');
    assert.equal(await dialog.locator('#login-error').innerText(), 'Enter a valid email address.');
    await dialog.locator('#login-email').fill('ada@example.org');
    assert.equal(await dialog.locator('#login-send').isDisabled(), false, 'a new sign-in asks again');
    await dialog.locator('#login-send').click();
    await toastSays('验证码已发送');
    await assertAccessible(page, 'the sign-in dialog by e-mail');
    await screenshotsAtSizes(page, 'community-login-email');
    await dialog.locator('#login-code').fill(await codeFor('ada@example.org'));
    await dialog.locator('#login-terms').check();
    await dialog.locator('#login-submit').click();
    await dialog.waitFor({state: 'detached'});
    await toastSays('Welcome back, ada@example.org');
    assert.equal(await page.locator('#account-chip .account-name').innerText(), 'ada@example.org');

    // Back on the play: the composer, and the new account's own likes and saves.
    await page.locator('#c-body').waitFor();
    await until(
        async () => (await siteCalls('GET', `/api/me/follows/play/${play.id}`)) > follows, 'the save asked anew');
    assert.equal(await page.locator('#eng-like').getAttribute('aria-pressed'), 'false');
    assert.equal(await page.locator('#eng-save').getAttribute('aria-pressed'), 'false');
    assert.equal(await page.locator('#eng-like b').innerText(), shown(hearts), 'the first account\'s like stays');
    assert.deepEqual(bench.problems, []);
  });
});
