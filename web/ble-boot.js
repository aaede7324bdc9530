// Makes the Bluetooth library available to the pages: one global object,
// announced by an event once it is in place. The page scripts start their
// Bluetooth work on "solvenar-ble-ready", or at once when the object exists.

import * as bridge from './ble-bridge.js';
import {crc32} from './solvenar-ble/crypto.js';
import * as ble from './solvenar-ble/index.js';

export const SolvenarBle = Object.freeze({...ble, bridge, crc32});

// In a page the global object is the window; imported elsewhere this only exports.
if (typeof globalThis.dispatchEvent === 'function') {
  globalThis.SolvenarBle = SolvenarBle;
  globalThis.dispatchEvent(new Event('solvenar-ble-ready'));
}
