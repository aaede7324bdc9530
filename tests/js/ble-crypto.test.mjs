// The Bluetooth library's cryptography against Node's own on random inputs,
// and the checksums against their published check values.

import assert from 'node:assert/strict';
import nodeCrypto from 'node:crypto';
import {describe, it} from 'node:test';
import zlib from 'node:zlib';

import {DH_G, DH_P} from '../../web/solvenar-ble/blufi.js';
import {aesCfb, bigFromBytes, bigToBytes, crc16, crc32, md5, modPow, randomBytes} from '../../web/solvenar-ble/crypto.js';

// Lengths around the block and padding boundaries of MD5 and AES.
const LENGTHS = [0, 1, 15, 16, 17, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 70001];

const ascii = (s) => new TextEncoder().encode(s);

describe('digests and cipher', () => {
  it('MD5 matches Node across block and padding boundaries', () => {
    for (const n of LENGTHS) {
      const data = nodeCrypto.randomBytes(n);
      assert.equal(
          Buffer.from(md5(data)).toString('hex'), nodeCrypto.createHash('md5').update(data).digest('hex'),
          `${n} bytes`);
    }
  });

  it('AES-128-CFB matches Node both ways, in place too, with keys changing between calls', () => {
    const keys = [nodeCrypto.randomBytes(16), nodeCrypto.randomBytes(16)];
    for (const n of LENGTHS) {
      for (const key of keys) {
        const iv = nodeCrypto.randomBytes(16);
        const plain = nodeCrypto.randomBytes(n);
        const sealed = nodeCrypto.createCipheriv('aes-128-cfb', key, iv).update(plain);
        assert.deepEqual(Buffer.from(aesCfb(plain, key, iv, false)), sealed, `encrypt ${n}`);
        assert.deepEqual(Buffer.from(aesCfb(sealed, key, iv, true)), plain, `decrypt ${n}`);
        const inPlace = Uint8Array.from(sealed);
        assert.equal(aesCfb(inPlace, key, iv, true, inPlace), inPlace);
        assert.deepEqual(Buffer.from(inPlace), plain, `decrypt in place ${n}`);
        const sealing = Uint8Array.from(plain);
        aesCfb(sealing, key, iv, false, sealing);
        assert.deepEqual(Buffer.from(sealing), sealed, `encrypt in place ${n}`);
      }
    }
  });

  it('refuses a key that is not 16 bytes', () => {
    for (const n of [0, 15, 17, 32]) {
      assert.throws(
          () => aesCfb(new Uint8Array(4), new Uint8Array(n), new Uint8Array(16), false),
          {message: 'AES-128 needs a 16-byte key'});
    }
  });
});

// Bit by bit, as the polynomial is defined: a second opinion on the table.
function crc16Bitwise(b) {
  let crc = 0xffff;
  for (const v of b) {
    crc ^= v << 8;
    for (let k = 0; k < 8; k++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return ~crc & 0xffff;
}

describe('checksums', () => {
  it('give the published check values', () => {
    assert.equal(crc16(ascii('123456789')), 0xd64e);
    assert.equal(crc32(ascii('123456789')), 0xcbf43926);
    assert.equal(crc16(new Uint8Array(0)), 0);
    assert.equal(crc32(new Uint8Array(0)), 0);
  });

  it('match a second implementation on random data, whole and over a range', () => {
    for (const n of [1, 2, 7, 64, 300, 4096]) {
      const b = nodeCrypto.randomBytes(n);
      assert.equal(crc32(b), zlib.crc32(b), `crc32 ${n}`);
      assert.equal(crc16(b), crc16Bitwise(b), `crc16 ${n}`);
      const from = Math.floor(n / 3), to = n - Math.floor(n / 4);
      assert.equal(crc32(b, from, to), zlib.crc32(b.subarray(from, to)), `crc32 ${from}..${to} of ${n}`);
      assert.equal(crc16(b, from, to), crc16Bitwise(b.subarray(from, to)), `crc16 ${from}..${to} of ${n}`);
    }
  });
});

describe('big numbers', () => {
  it('modPow agrees with BigInt powers, edge cases included', () => {
    const cases = [
      // [base, exponent, modulus]
      [0n, 0n, 7n],
      [5n, 0n, 7n],
      [0n, 5n, 7n],
      [12345n, 1n, 1n],
      [-3n, 3n, 7n],
      [100n, 3n, 7n],
      [2n, 64n, 0xffffffffffffffffn],
    ];
    for (let i = 0; i < 40; i++) {
      cases.push([bigFromBytes(randomBytes(8)), BigInt(i * 7 + 1), bigFromBytes(randomBytes(6)) + 2n]);
    }
    for (const [b, e, m] of cases) {
      const expected = ((b ** e % m) + m) % m;
      assert.equal(modPow(b, e, m), expected, `${b}^${e} mod ${m}`);
    }
  });

  it('reaches the key exchange\'s size: Node\'s Diffie-Hellman gets the same public key and secret', () => {
    const ours = bigFromBytes(randomBytes(128)) | 1n;
    const ourPublic = modPow(DH_G, ours, DH_P);
    // Node, given the same private key, works out the same public key.
    const same = nodeCrypto.createDiffieHellman(Buffer.from(bigToBytes(DH_P)), Buffer.from(bigToBytes(DH_G)));
    same.setPrivateKey(Buffer.from(bigToBytes(ours)));
    same.generateKeys();
    assert.equal(bigFromBytes(same.getPublicKey()), ourPublic);
    // And a peer of its own reaches the same secret.
    const peer = nodeCrypto.createDiffieHellman(Buffer.from(bigToBytes(DH_P)), Buffer.from(bigToBytes(DH_G)));
    peer.generateKeys();
    const secret = peer.computeSecret(Buffer.from(bigToBytes(ourPublic)));
    assert.equal(modPow(bigFromBytes(peer.getPublicKey()), ours, DH_P), bigFromBytes(secret));
  });

  it('converts to and from minimal big-endian bytes', () => {
    assert.deepEqual(bigToBytes(0n), new Uint8Array(0));
    assert.deepEqual(bigToBytes(0x1ffn), Uint8Array.of(1, 0xff));
    assert.deepEqual(bigToBytes(0x100n), Uint8Array.of(1, 0));
    assert.equal(bigFromBytes(Uint8Array.of(0, 0, 1, 2)), 0x102n);
    assert.equal(bigFromBytes(new Uint8Array(0)), 0n);
    const b = randomBytes(128);
    b[0] |= 1;
    assert.deepEqual(bigToBytes(bigFromBytes(b)), b);
  });

  it('randomBytes fills more than one request of the engine allows', () => {
    const b = randomBytes(70000);
    assert.equal(b.length, 70000);
    assert.ok(b.subarray(65536).some((v) => v !== 0));
  });
});
