// Small line icons, drawn in the current text colour.

const svg = (body) =>
    `<svg class="icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" ` +
    `stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

export const ICON = {
  search: svg('<circle cx="11" cy="11" r="7"/><path d="M20 20l-3.5-3.5"/>'),
  download: svg('<path d="M12 4v11"/><path d="M7 10l5 5 5-5"/><path d="M5 20h14"/>'),
  heart: svg('<path d="M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z"/>'),
  bookmark: svg('<path d="M7 4h10v16l-5-4-5 4z"/>'),
  chat: svg('<path d="M5 5h14v10H9l-4 4z"/>'),
  close: svg('<path d="M6 6l12 12"/><path d="M18 6L6 18"/>'),
  left: svg('<path d="M15 5l-7 7 7 7"/>'),
  right: svg('<path d="M9 5l7 7-7 7"/>'),
  folder: svg('<path d="M3 7h6l2 2h10v10H3z"/>'),
  gear:
      svg('<circle cx="12" cy="12" r="3"/><path d="M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1' +
          'M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1"/>'),
  usb: svg(
      '<path d="M12 3v14"/><path d="M9 6l3-3 3 3"/><path d="M12 13l-4-3V8"/><path d="M12 11l4-2V7"/><circle cx="12" cy="19" r="2"/>'),
};
