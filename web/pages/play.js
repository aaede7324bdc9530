// A play's dialog over the library (#/play/<slug>): its gallery, texts,
// firmware line and install button.

import {registerActions} from '../lib/actions.js';
import {api} from '../lib/api.js';
import {categoryName} from '../lib/catalog.js';
import {commentsBody, commentsTabLabel, engagementButtons, loadComments} from '../lib/comments.js';
import {esc, media} from '../lib/dom.js';
import {fmtBytes, prose} from '../lib/format.js';
import {pick, registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {registerOverlay, renderModal} from '../lib/modal.js';
import {installButton, otherInstallButtons} from '../lib/plays.js';
import {libraryHash} from '../lib/router.js';
import {emit, on, S} from '../lib/state.js';

registerTexts({
  zh: {
    detail_title: '玩法详情',
    tab_intro: '介绍',
    tab_usage: '使用说明',
    tab_changelog: '更新日志',
    flash_hint: '刷入会覆盖设备上当前的玩法。',
    open_folder: '打开文件夹',
    open_web: '在社区查看',
    no_firmware: '固件还没有下载，第一次刷入时会自动下载并保存，下次不用再下载。',
    removed_note: '该玩法已从社区下架，本地仍保留了一份。',
    reveal_win: '在资源管理器中显示',
    img_prev: '上一张图片',
    img_next: '下一张图片',
    img_n: (i, n) => `第 ${i} 张图片，共 ${n} 张`,
    play_tabs: '玩法介绍',
  },
  en: {
    detail_title: 'App details',
    tab_intro: 'About',
    tab_usage: 'How to use',
    tab_changelog: 'Changelog',
    flash_hint: 'Installing replaces the app currently on the device.',
    open_folder: 'Open folder',
    open_web: 'View on the site',
    no_firmware:
        'The firmware is not downloaded yet. It is downloaded and kept the first time you install, so later installs need no download.',
    removed_note: 'This app was removed from the community; a local copy is kept.',
    reveal_win: 'Show in Explorer',
    img_prev: 'Previous picture',
    img_next: 'Next picture',
    img_n: (i, n) => `Picture ${i} of ${n}`,
    play_tabs: 'About this app',
  },
});

let detail = {slug: null, img: 0, tab: 'intro'};

function galleryOf(p) {
  if (p.gallery && p.gallery.length) return p.gallery;
  const one = p.cover || p.thumb;
  return one ? [one] : [];
}

function renderDetail(p) {
  const pics = galleryOf(p);
  const n = pics.length;
  const cur = n ? Math.min(Math.max(0, detail.img), n - 1) : 0;
  const avatar = p.author && p.author.avatar;
  const alt = n > 1 ? t('img_n', cur + 1, n) : '';
  let gallery =
      `<div class="stage">${n ? `<img src="${esc(media(pics[cur]))}" alt="${esc(alt)}" id="stage-img">` : ''}`;
  if (n > 1) {
    // The arrows keep their identity across pictures, so focus stays on them.
    gallery += `<button class="round prev" id="img-prev" data-action="img" data-i="${(cur - 1 + n) % n}" ` +
        `aria-label="${esc(t('img_prev'))}">${ICON.left}</button>` +
        `<button class="round next" id="img-next" data-action="img" data-i="${(cur + 1) % n}" aria-label="${
                   esc(t('img_next'))}">${ICON.right}</button>` +
        `<span class="counter" id="gallery-counter" aria-hidden="true">${cur + 1} / ${n}</span>`;
  }
  gallery += `</div>`;
  if (n > 1) {
    gallery += `<div class="thumbs">` +
        pics.map(
                (src, i) => `<button class="thumb${i === cur ? ' active' : ''}" data-action="img" data-i="${i}" ` +
                    `aria-label="${esc(t('img_n', i + 1, n))}"${i === cur ? ' aria-current="true"' : ''}>` +
                    `<img src="${esc(media(src))}" alt="" loading="lazy"></button>`,
                )
            .join('') +
        `</div>`;
  }

  const windows = S.server.platform === 'windows';
  const hint = p.removed ? t('removed_note') : p.ready ? t('flash_hint') : t('no_firmware');
  const fw = p.firmware || {};
  const sha = fw.sha256 ? String(fw.sha256).slice(0, 16) + '…' : '—';
  const tabs = [
    ['intro', t('tab_intro')],
    ['usage', t('tab_usage')],
    ['changelog', t('tab_changelog')],
    ['comments', commentsTabLabel(p)],
  ];
  const tab = tabs.some(([k]) => k === detail.tab) ? detail.tab : 'intro';
  const body = tab === 'comments' ?
      commentsBody(p.slug) :
      prose(pick({intro: p.description, usage: p.instructions, changelog: p.changelog}[tab]));

  return (
      `<div class="overlay" data-action="overlay"><div class="dialog detail" role="dialog" aria-modal="true" ` +
      `aria-labelledby="detail-title" aria-describedby="detail-hint" tabindex="-1" ` +
      `id="detail" data-slug="${esc(p.slug)}">` +
      `<button class="icon-btn close-detail" data-action="close-detail" aria-label="${esc(t('close'))}">${
          ICON.close}</button>` +
      `<div class="detail-grid"><div class="detail-left">` +
      `<div class="author">${
          avatar ? `<img class="avatar" src="${esc(media(avatar))}" alt="">` : '<span class="avatar"></span>'}` +
      `<b>${esc((p.author && p.author.name) || '')}</b></div>` +
      `<div class="gallery">${gallery}</div></div>` +
      `<div class="detail-right"><h2 class="detail-title" id="detail-title">${esc(pick(p.title))}</h2>` +
      (p.removed ? `<span class="chip red">${esc(t('removed'))}</span>` : '') +
      `<div class="install-box"><div class="install-row">${installButton(p, true)}${otherInstallButtons(p)}` +
      `<button class="btn ghost" data-action="reveal-play" data-slug="${esc(p.slug)}">${ICON.folder}` +
      `${esc(windows ? t('reveal_win') : t('open_folder'))}</button>` +
      `<button class="btn ghost" data-action="open-web" data-slug="${esc(p.slug)}">${
          esc(t('open_web'))} ↗</button></div>` +
      `<p class="hint" id="detail-hint">${esc(hint)}</p></div>` +
      `${engagementButtons(p)}` +
      `<p class="fw-line mono">${esc(t('firmware'))} ${esc(fmtBytes(fw.size))} · SHA-256 ${esc(sha)} · ` +
      `${esc(categoryName(p.category))}</p>` +
      `<div class="tabs small" role="tablist" aria-label="${esc(t('play_tabs'))}">` +
      tabs.map(
              ([k, label]) => `<button class="tab${k === tab ? ' active' : ''}" role="tab" id="detail-tab-${k}" ` +
                  `aria-selected="${k === tab}" aria-controls="detail-body" tabindex="${k === tab ? 0 : -1}" ` +
                  `data-action="detail-tab" data-tab="${k}">${esc(label)}</button>`,
              )
          .join('') +
      `</div><div class="prose" id="detail-body" role="tabpanel" aria-labelledby="detail-tab-${tab}" tabindex="0">${
          body}</div></div></div></div></div>`);
}

// Back to the library as it was when the play was opened.
function closeDetail() {
  if (S.route.name === 'play') location.hash = libraryHash(S.view);
}

// Each play opened anew starts at its first picture and its introduction.
on('route', (route) => {
  const slug = route.name === 'play' ? route.slug : null;
  if (slug === detail.slug) return;
  detail = {slug, img: 0, tab: 'intro'};
  const p = slug && S.bySlug.get(slug);
  if (p) emit('play-opened', p);
});

registerOverlay('play', {
  render() {
    const p = detail.slug ? S.bySlug.get(detail.slug) : null;
    return p ? renderDetail(p) : '';
  },
  close: closeDetail,
});

registerActions({
  'close-detail'() {
    closeDetail();
  },
  img(el) {
    detail.img = Number(el.dataset.i) || 0;
    renderModal();
  },
  'detail-tab'(el) {
    detail.tab = el.dataset.tab;
    if (detail.tab === 'comments') loadComments(detail.slug);
    renderModal();
  },
  'reveal-play'(el) {
    return api('reveal', {target: 'play', slug: el.dataset.slug});
  },
  'open-web'(el) {
    return api('open-web', {slug: el.dataset.slug});
  },
});
