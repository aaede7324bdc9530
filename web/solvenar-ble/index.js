// The Bluetooth library's front: which of the three protocols a device
// speaks, its serial number and its label, and the protocol modules.

import * as blufi from './blufi.js';
import * as recovery from './recovery.js';
import {normUuid, uuid16} from './util.js';
import * as workcard from './workcard.js';

export {BleError, getLanguage, setLanguage} from './util.js';
export {blufi, recovery, workcard};

export const Mode = Object.freeze({INSTALLER: 'installer', BLUFI: 'blufi', WORK_CARD: 'workcard'});

const INSTALLER_SERVICE = recovery.SERVICE;
const BLUFI_SERVICE = uuid16(0xffff);
// Its first eight bytes spell "PLIMCARD".
const WORK_CARD_SERVICE = '504c494d-4341-5244-0000-000000000000';

export const SERVICES = Object.freeze([INSTALLER_SERVICE, BLUFI_SERVICE, WORK_CARD_SERVICE]);

export const MTU = Object.freeze({[Mode.INSTALLER]: 517, [Mode.BLUFI]: 128, [Mode.WORK_CARD]: 247});

const INSTALLER_PREFIX = 'AI-SOLVENAR-OTA-';
const BLUFI_PREFIX = 'BLUFI_';
const NAME_PREFIXES = [INSTALLER_PREFIX, BLUFI_PREFIX, 'PLIM', 'VRAN', 'AI SOLVENAR', 'AI-SOLVENAR', 'SN'];

// A name that is a bare serial number starts with a hexadecimal digit, so
// each digit is a prefix of its own.
export const REQUEST_FILTERS = Object.freeze([
  ...SERVICES.map((s) => ({services: [s]})),
  ...NAME_PREFIXES.map((namePrefix) => ({namePrefix})),
  ...[...'0123456789ABCDEFabcdef'].map((namePrefix) => ({namePrefix})),
]);

export function classify(name, uuids = []) {
  const have = new Set(uuids.map(normUuid));
  const n = name || '';
  if (have.has(INSTALLER_SERVICE)) return Mode.INSTALLER;
  if (have.has(BLUFI_SERVICE) || n.startsWith(BLUFI_PREFIX)) return Mode.BLUFI;
  if (have.has(WORK_CARD_SERVICE)) return Mode.WORK_CARD;
  if (n.startsWith(INSTALLER_PREFIX) && recovery.snFromName(n)) return Mode.INSTALLER;
  // A card's firmware may advertise only its serial number, with no room for its service.
  if (workcard.snFromName(n)) return Mode.WORK_CARD;
  return null;
}

export function classifyConnected(conn) {
  if (conn.hasService(INSTALLER_SERVICE)) return Mode.INSTALLER;
  if (conn.hasService(BLUFI_SERVICE)) return Mode.BLUFI;
  if (conn.hasService(WORK_CARD_SERVICE)) return Mode.WORK_CARD;
  return classify(conn.name);
}

export function snOf(mode, name) {
  if (mode === Mode.INSTALLER) return recovery.snFromName(name);
  if (mode === Mode.WORK_CARD) return workcard.snFromName(name);
  return null;
}

export function displayName(name, mode, sn) {
  if (mode === Mode.BLUFI) {
    if (!name || name === 'BLUFI_BrenSolvenar') return 'Brenvik AI Solvenar';
    return name.startsWith(BLUFI_PREFIX) ? name.slice(BLUFI_PREFIX.length) : name;
  }
  if (mode === Mode.INSTALLER && sn) return 'AI Solvenar ' + sn;
  return name || 'AI Solvenar';
}
