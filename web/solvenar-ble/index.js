// The Bluetooth library's front: one description of each of the three
// protocols a device may speak, and what is read from it: which protocol an
// advertisement or a connection speaks, the device's serial number and
// label, and the page that opens it.

import * as blufi from './blufi.js';
import * as recovery from './recovery.js';
import {normUuid} from './util.js';
import * as workcard from './workcard.js';

export {BleError, getLanguage, setLanguage} from './util.js';
export {blufi, recovery, workcard};

export const Mode = Object.freeze({INSTALLER: 'installer', BLUFI: 'blufi', WORK_CARD: 'workcard'});

const INSTALLER_PREFIX = 'AI-SOLVENAR-OTA-';
const BLUFI_PREFIX = 'BLUFI_';
const BLUFI_DEFAULT_NAME = 'BLUFI_BrenSolvenar';
const DEFAULT_LABEL = 'AI Solvenar';
// A name that is a bare serial number starts with a hexadecimal digit, so
// for a device chooser each digit is a prefix of its own.
const HEX_DIGITS = [...'0123456789ABCDEFabcdef'];

const never = () => false;
const noSerialNumber = () => null;

function freezeProtocol(protocol) {
  return Object.freeze({...protocol, namePrefixes: Object.freeze(protocol.namePrefixes)});
}

// The three protocols, each described once:
//   mode          its Mode
//   service       the GATT service that only it offers
//   namePrefixes  how its advertised names start, for a device chooser
//   mtu           the ATT MTU to ask of the link
//   snFromName    the serial number an advertised name carries, or null
//   displayName(name, sn)  the label people see
//   page          the interface page that opens it, its address after "#/"
//   nameIsSure(name)   the name tells the protocol as surely as the service
//   nameHints(name)    the name alone points to it
//
// An advertisement is classified in two passes, each over this list in its
// order, the first match winning: the service or a sure name, then a name's
// hint. So the installer's service beats BluFi's, a BluFi name beats the
// card's service, and any service beats the hint of a name; a bare serial
// number, which both the installer and the card may advertise, goes to the
// card because only the installer's own prefix hints at the installer.
export const PROTOCOLS = Object.freeze([
  freezeProtocol({
    mode: Mode.INSTALLER,
    service: recovery.SERVICE,
    namePrefixes: [INSTALLER_PREFIX],
    mtu: 517,
    snFromName: recovery.snFromName,
    displayName: (name, sn) => (sn ? `${DEFAULT_LABEL} ${sn}` : name || DEFAULT_LABEL),
    page: 'device/installer',
    nameIsSure: never,
    nameHints: (name) => name.startsWith(INSTALLER_PREFIX) && recovery.snFromName(name) !== null,
  }),
  freezeProtocol({
    mode: Mode.BLUFI,
    service: blufi.SERVICE,
    namePrefixes: [BLUFI_PREFIX],
    mtu: 128,
    snFromName: noSerialNumber,
    displayName: (name) => {
      if (!name || name === BLUFI_DEFAULT_NAME) return 'Brenvik AI Solvenar';
      return name.startsWith(BLUFI_PREFIX) ? name.slice(BLUFI_PREFIX.length) : name;
    },
    page: 'tools/blufi',
    nameIsSure: (name) => name.startsWith(BLUFI_PREFIX),
    nameHints: never,
  }),
  freezeProtocol({
    mode: Mode.WORK_CARD,
    service: workcard.SERVICE,
    namePrefixes: ['PLIM', 'VRAN', 'AI SOLVENAR', 'AI-SOLVENAR', 'SN', ...HEX_DIGITS],
    mtu: 247,
    snFromName: workcard.snFromName,
    displayName: (name) => name || DEFAULT_LABEL,
    page: 'device/solvenar',
    nameIsSure: never,
    // A card's firmware may advertise only its serial number, with no room for its service.
    nameHints: (name) => workcard.snFromName(name) !== null,
  }),
]);

const byMode = new Map(PROTOCOLS.map((p) => [p.mode, p]));

// The description of the protocol `mode` names, or null for none of them.
export function protocolOf(mode) {
  return byMode.get(mode) || null;
}

export const SERVICES = Object.freeze(PROTOCOLS.map((p) => p.service));

export const MTU = Object.freeze(Object.fromEntries(PROTOCOLS.map((p) => [p.mode, p.mtu])));

export const REQUEST_FILTERS = Object.freeze([
  ...SERVICES.map((s) => ({services: [s]})),
  ...PROTOCOLS.flatMap((p) => p.namePrefixes).map((namePrefix) => ({namePrefix})),
]);

export function classify(name, uuids = []) {
  const have = new Set(uuids.map(normUuid));
  const n = name || '';
  const found = PROTOCOLS.find((p) => have.has(p.service) || p.nameIsSure(n)) || PROTOCOLS.find((p) => p.nameHints(n));
  return found ? found.mode : null;
}

// A connection shows its services for certain, so they decide before any name.
export function classifyConnected(conn) {
  const found = PROTOCOLS.find((p) => conn.hasService(p.service));
  return found ? found.mode : classify(conn.name);
}

export function snOf(mode, name) {
  const p = protocolOf(mode);
  return p ? p.snFromName(name) : null;
}

export function displayName(name, mode, sn) {
  const p = protocolOf(mode);
  return p ? p.displayName(name, sn) : name || DEFAULT_LABEL;
}
