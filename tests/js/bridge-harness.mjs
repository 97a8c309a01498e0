// A shell page in jsdom: the page flags, a recording stand-in for the shell's
// entry (handed over the way our web-process extension does), then the bridge.
import { JSDOM, VirtualConsole } from 'jsdom';
import { after } from 'node:test';
import { TextEncoder, TextDecoder } from 'node:util';
import { joinBridge } from './bridge-source.mjs';

export const bridgeSource = joinBridge();

// Pages are closed when their test file ends, which stops their timers.
const openPages = [];
after(() => { for (const w of openPages.splice(0)) w.close(); });

export const HUB_URL = 'korvelin://localhost/index.html';

// The flags script exactly as the shell writes it.
export function flagsScript({ account = true, suite = true, live = true, mobile = false, nativeFullscreen = true } = {}) {
  return `window.__klShellFlags=Object.freeze({account:${account},suite:${suite},live:${live},` +
    `mobile:${mobile},nativeFullscreen:${nativeFullscreen}});window.klEdition=window.klEdition||"desktop";`;
}

function isBytes(v) {
  return ArrayBuffer.isView(v) || Object.prototype.toString.call(v) === '[object ArrayBuffer]';
}

export function byteList(v) {
  if (Object.prototype.toString.call(v) === '[object ArrayBuffer]') return Array.from(new Uint8Array(v));
  return Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
}

// A value from the page's realm as a plain value of ours, so that deepStrictEqual
// compares content. Members that are undefined stay present.
export function plain(v) {
  if (v === null || typeof v !== 'object') return v;
  if (isBytes(v)) return { bytes: byteList(v) };
  if (Array.isArray(v)) return Array.from(v, plain);
  const out = {};
  for (const k of Object.keys(v)) out[k] = plain(v[k]);
  return out;
}

function record(name, payload, headers) {
  const call = { name, headers: { ...headers } };
  if (isBytes(payload)) {
    call.body = byteList(payload);
  } else {
    call.args = plain(payload);
  }
  return call;
}

export const tick = () => new Promise((resolve) => setImmediate(resolve));
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await tick();
}

// Opens a page. `answer(name, payload, headers)` gives the shell's answer: a
// value, a promise, or a thrown text for an error answer. `entry: false` is a
// document that got no entry (not one of the shell's own pages).
// `before(w)` runs ahead of the bridge, as the browser's own built-ins are.
export function openShellPage({ flags = {}, entry = true, url = HUB_URL, html, answer, nodeTimers = false, before } = {}) {
  // jsdom does not navigate; it says so on each followed link.
  const virtualConsole = new VirtualConsole();
  virtualConsole.sendTo(console, { omitJSDOMErrors: true });
  virtualConsole.on('jsdomError', (e) => { if (!/Not implemented/.test(e.message)) console.error(e); });
  const dom = new JSDOM(html ?? '<!doctype html><html><head></head><body></body></html>', {
    url, runScripts: 'outside-only', pretendToBeVisual: true, virtualConsole
  });
  const w = dom.window;
  openPages.push(w);
  // WebKit has these; jsdom does not.
  w.TextEncoder = TextEncoder;
  w.TextDecoder = TextDecoder;
  if (nodeTimers) {
    // Forward the page's timers to Node's, so node:test mock timers drive them.
    w.setTimeout = (f, ms, ...a) => setTimeout(f, ms, ...a);
    w.clearTimeout = (t) => clearTimeout(t);
    w.setInterval = (f, ms, ...a) => setInterval(f, ms, ...a);
    w.clearInterval = (t) => clearInterval(t);
  }
  const calls = [];
  const shell = {
    calls,
    answer: answer ?? (() => null),
    named: (name) => calls.filter((c) => c.name === name)
  };
  const recorder = (name, payload, headers) => {
    calls.push(record(name, payload, headers));
    try {
      return Promise.resolve(shell.answer(name, payload, headers));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  // The entry is a function of the page's own realm, as the real one is, so that
  // what a page does to its built-ins would reach it if the bridge leaked it.
  const invoke = w.eval('(function (record) { return function invoke(name, payload, headers) { return record(name, payload, headers); }; })')(recorder);
  if (before) before(w);
  if (flags !== null) w.eval(flagsScript(flags));
  if (entry) {
    Object.defineProperty(w, '__klTakeEntry', {
      configurable: true,
      enumerable: false,
      value() {
        delete w.__klTakeEntry;
        return invoke;
      }
    });
  }
  w.eval(bridgeSource);
  return { w, dom, shell, calls, entry: invoke, kd: w.korvelinDesktop };
}

// A framed reply as the shell writes it.
export function framedReply(status, headers, body) {
  const head = Buffer.from(JSON.stringify(headers));
  const out = Buffer.alloc(6 + head.length + body.length);
  out.writeUInt16BE(status, 0);
  out.writeUInt32BE(head.length, 2);
  head.copy(out, 6);
  Buffer.from(body).copy(out, 6 + head.length);
  return out.buffer.slice(out.byteOffset, out.byteOffset + out.length);
}

// Transport records: [kind, body] pairs as one receive answer.
export function records(...items) {
  return recordList(items);
}

// The same for a list too long to spread into arguments.
export function recordList(items) {
  const parts = items.map(([kind, body]) => {
    const b = typeof body === 'string' ? Buffer.from(body) : Buffer.from(body ?? []);
    const head = Buffer.alloc(5);
    head[0] = kind;
    head.writeUInt32BE(b.length, 1);
    return Buffer.concat([head, b]);
  });
  const all = Buffer.concat(parts);
  return all.buffer.slice(all.byteOffset, all.byteOffset + all.length);
}
