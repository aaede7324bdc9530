// The peer side of serial-bench: a standard web flasher (esptool-js) writing
// the same image to the same emulated device, driven from Node over the
// pseudo-terminal. The flasher expects a Web Serial port, so the serialport
// package's port is wrapped in an object of that shape; like a browser's,
// it changes speed by closing and reopening the port.
//
//   node peer_flash.mjs <device> <image> <offset> <baud> <vid> <pid>
//
// Prints one JSON line: {"seconds": connect to reset, "stages": {...}} with
// the time at which each stage began, or {"error": "..."} and exit status 1.

import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { ReadableStream, WritableStream } from 'node:stream/web';
import { performance } from 'node:perf_hooks';

import { SerialPort } from 'serialport';
import { ESPLoader, Transport } from 'esptool-js';

// A Web Serial SerialPort over a serialport device: open/close,
// readable/writable streams, setSignals and getInfo.
class WebSerialPort {
  constructor(path, vid, pid) {
    this.path = path;
    this.info = { usbVendorId: vid, usbProductId: pid };
    this.port = null;
    this.readable = null;
    this.writable = null;
    this.signals = { dataTerminalReady: false, requestToSend: false, break: false };
  }

  getInfo() {
    return this.info;
  }

  async open({ baudRate }) {
    const port = new SerialPort({ path: this.path, baudRate, autoOpen: false });
    await new Promise((resolve, reject) => port.open((err) => (err ? reject(err) : resolve())));
    this.port = port;
    let source = null;
    this.readable = new ReadableStream({
      start(controller) {
        source = controller;
        port.on('data', (chunk) => controller.enqueue(new Uint8Array(chunk)));
      },
      cancel() {
        port.removeAllListeners('data');
      },
    });
    this.closeReadable = () => {
      port.removeAllListeners('data');
      try {
        source.close();
      } catch {
        // Already cancelled by the reader.
      }
    };
    this.writable = new WritableStream({
      write(chunk) {
        return new Promise((resolve, reject) => {
          port.write(Buffer.from(chunk), (err) => {
            if (err) return reject(err);
            port.drain((e) => (e ? reject(e) : resolve()));
          });
        });
      },
    });
  }

  async close() {
    if (!this.port) return;
    this.closeReadable();
    const port = this.port;
    this.port = this.readable = this.writable = null;
    await new Promise((resolve) => port.close(() => resolve()));
  }

  // Web Serial changes only the members given. A pseudo-terminal has no
  // control lines, so the kernel refuses the change; the emulator infers
  // resets from the host's silence instead, and the refusal is ignored.
  async setSignals(signals) {
    Object.assign(this.signals, Object.fromEntries(Object.entries(signals).filter(([, v]) => v !== undefined)));
    if (!this.port) return;
    const { dataTerminalReady: dtr, requestToSend: rts, break: brk } = this.signals;
    await new Promise((resolve) => this.port.set({ dtr, rts, brk }, () => resolve()));
  }
}

// The flasher's transport traces on the console; standard output carries
// only the result.
console.log = (...args) => console.error(...args);

async function main() {
  const [path, imagePath, offsetText, baudText, vidText, pidText] = process.argv.slice(2);
  if (!pidText) throw new Error('usage: peer_flash.mjs <device> <image> <offset> <baud> <vid> <pid>');
  const image = new Uint8Array(readFileSync(imagePath));
  const port = new WebSerialPort(path, Number(vidText), Number(pidText));
  const transport = new Transport(port, false);
  const quiet = { clean() {}, writeLine() {}, write() {} };
  const loader = new ESPLoader({ transport, baudrate: Number(baudText), romBaudrate: 115200, terminal: quiet });

  const stages = {};
  const t0 = performance.now();
  const mark = (name) => (stages[name] = (performance.now() - t0) / 1000);
  mark('connecting');
  await loader.main('default_reset');
  mark('writing');
  await loader.writeFlash({
    fileArray: [{ data: image, address: Number(offsetText) }],
    flashMode: 'keep',
    flashFreq: 'keep',
    flashSize: 'keep',
    eraseAll: false,
    compress: true,
    calculateMD5Hash: (data) => createHash('md5').update(data).digest('hex'),
  });
  mark('resetting');
  await loader.after('hard_reset');
  const seconds = (performance.now() - t0) / 1000;
  await transport.disconnect();
  process.stdout.write(JSON.stringify({ seconds, stages }) + '\n');
}

main().then(
  () => process.exit(0),
  (err) => {
    process.stdout.write(JSON.stringify({ error: String(err && err.message ? err.message : err) }) + '\n');
    process.exit(1);
  },
);
