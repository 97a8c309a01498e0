// A joining page's side of the live protocol, written from docs/live-protocol.md: envelopes,
// invite codes, SPAKE2 pairing as the joiner, key confirmation and sealed frames. One ES module
// for test pages (through an import map) and for Node.
import { encode, decode } from '@msgpack/msgpack';
import { ed25519 } from '@noble/curves/ed25519.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';

const Point = ed25519.Point;
const L = Point.Fn.ORDER;
const utf8 = (s) => new TextEncoder().encode(s);
const PROTOCOL = utf8('korvelin-live/1');
const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

export const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
export const unhex = (s) => Uint8Array.from(s.match(/../g) || [], (x) => parseInt(x, 16));

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function bigFromBytes(b) {
  let n = 0n;
  for (const x of b) n = (n << 8n) | BigInt(x);
  return n;
}

// ---- envelopes -------------------------------------------------------------------------------

// The named form with default fields left out, in the order t s c n q b.
export function encodeEnvelope({ t, s = '', c = 0, n = 0, q = 0, b = undefined }) {
  const m = { t };
  if (s) m.s = s;
  if (c) m.c = c;
  if (n) m.n = n;
  if (q) m.q = q;
  if (b !== undefined && b !== null) m.b = b;
  return encode(m);
}

export function decodeEnvelope(bytes) {
  const m = decode(bytes);
  return { t: m.t, s: m.s || '', c: m.c || 0, n: m.n || 0, q: m.q || 0, b: m.b === undefined ? null : m.b };
}

// ---- invite codes ----------------------------------------------------------------------------

// The tag and the secret of a typed code, or null when it is no code.
export function readInviteCode(typed) {
  let out = '';
  for (const ch of typed) {
    if (ch === ' ' || ch === '-') continue;
    let c = ch >= 'a' && ch <= 'z' ? ch.toUpperCase() : ch;
    if (c === 'I' || c === 'L') c = '1';
    if (c === 'O') c = '0';
    if (!CROCKFORD.includes(c) || c.length !== 1) return null;
    out += c;
  }
  if (out.length !== 7) return null;
  return { tag: out.slice(0, 2), secret: out.slice(2) };
}

// ---- SPAKE2 (side A, the joiner) -------------------------------------------------------------

const M = Point.fromHex('15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312');
const N = Point.fromHex('f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3');

export function derive(material, label) {
  return hkdf(sha256, material, PROTOCOL, utf8(label), 32);
}

function passwordScalar(password) {
  return bigFromBytes(hkdf(sha256, password, new Uint8Array(0), utf8('SPAKE2 pw'), 48)) % L;
}

// A joiner's pairing with one key. `entropy` (64 bytes) picks the secret scalar; tests pass
// fixed bytes, pages random ones.
export class JoinerPairing {
  constructor({ kid, password, context, entropy }) {
    this.kid = kid;
    this.password = typeof password === 'string' ? utf8(password) : password;
    this.idA = concat(PROTOCOL, utf8('|joiner|'), utf8(context));
    this.idB = concat(PROTOCOL, utf8('|host|'), utf8(context));
    const random = entropy || crypto.getRandomValues(new Uint8Array(64));
    this.x = bigFromBytes(random) % L;
    this.w = passwordScalar(this.password);
    this.X = Point.BASE.multiply(this.x).add(M.multiply(this.w));
    this.message = concat(Uint8Array.of(0x41), this.X.toBytes());
  }

  firstEnvelope() {
    return encodeEnvelope({ t: 'pake', b: { kid: this.kid, m: this.message } });
  }

  // The host's message: the shared key and this side's confirmation; throws on a bad message.
  hostMessage(hostMessage) {
    if (hostMessage.length !== 33 || hostMessage[0] !== 0x42) throw new Error('bad handshake');
    const Y = Point.fromBytes(hostMessage.subarray(1));
    if (!Y.isTorsionFree() || Y.equals(Point.ZERO) || Y.equals(this.X)) throw new Error('bad handshake');
    const K = Y.subtract(N.multiply(this.w)).multiply(this.x);
    this.hostBytes = hostMessage;
    this.shared = sha256(
      concat(sha256(this.password), sha256(this.idA), sha256(this.idB), this.X.toBytes(), Y.toBytes(), K.toBytes()),
    );
    return this.confirmation('confirm joiner', 'joiner');
  }

  confirmation(label, word) {
    return hmac(sha256, derive(this.shared, label), concat(utf8(word), this.message, this.hostBytes));
  }

  // Checks the host's confirmation; the frame keys once it holds.
  finish(hostConfirmation) {
    const expected = this.confirmation('confirm host', 'host');
    if (hex(expected) !== hex(hostConfirmation)) throw new Error('wrong host confirmation');
    return new JoinerKeys(this.shared);
  }
}

// ---- sealed frames ---------------------------------------------------------------------------

class Half {
  constructor(key, direction) {
    this.key = key;
    this.direction = direction;
    this.generation = 0;
    this.counter = 0n;
  }
  header(kind) {
    const h = new Uint8Array(11);
    h[0] = 1;
    h[1] = kind;
    h[2] = this.generation;
    new DataView(h.buffer).setBigUint64(3, this.counter);
    return h;
  }
  nonce() {
    const n = new Uint8Array(12);
    n[0] = this.direction;
    n[1] = this.generation;
    new DataView(n.buffer).setBigUint64(4, this.counter);
    return n;
  }
  advance() {
    this.key = derive(this.key, 'next');
    this.generation += 1;
    this.counter = 0n;
  }
}

export class JoinerKeys {
  constructor(shared) {
    this.sending = new Half(derive(shared, 'frames J>H'), 0x4a);
    this.receiving = new Half(derive(shared, 'frames H>J'), 0x48);
  }

  seal(plaintext) {
    const header = this.sending.header(0);
    const sealed = chacha20poly1305(this.sending.key, this.sending.nonce(), header).encrypt(plaintext);
    this.sending.counter += 1n;
    return concat(header, sealed);
  }

  // The plaintext of a host data frame, or null for a key advance (after which the receiving
  // key has moved on). Throws on anything out of order or forged.
  open(frame) {
    if (frame.length < 27 || frame[0] !== 1) throw new Error('bad_frame');
    const r = this.receiving;
    const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
    if (frame[2] !== r.generation || view.getBigUint64(3) !== r.counter) throw new Error('order');
    const plain = chacha20poly1305(r.key, r.nonce(), frame.subarray(0, 11)).decrypt(frame.subarray(11));
    r.counter += 1n;
    if (frame[1] === 1) {
      r.advance();
      return null;
    }
    return plain;
  }
}
