// The work card's advertised name.

// "VRAN", "PLIM-CARD"/"PLIM CARD" or "AI-SOLVENAR"/"AI SOLVENAR", a separator,
// then the 12-digit serial number; or the number alone, optionally after "SN".
const PREFIXED = new RegExp('^(?:VRAN|PLIM[- ]CARD|AI[- ]SOLVENAR)[-_ ]+([0-9A-F]{12})$');
const BARE = new RegExp('^(?:SN)?[-_ ]*([0-9A-F]{12})$');

export function snFromName(name) {
  const n = String(name || '').trim().toUpperCase();
  const m = PREFIXED.exec(n) || BARE.exec(n);
  return m ? m[1] : null;
}
