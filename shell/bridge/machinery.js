// The machinery every facility shares: calls and their failures, bytes, small
// conversions and the framed reply.

var BYTES_NEEDED = 'writeFile needs bytes (Uint8Array)';

// The invoke entry as a promise that never throws synchronously; a rejection
// carries the shell's error text unchanged.
function inv(name, payload, headers) {
  try {
    return P.resolve(invoke(name, payload === undefined ? {} : payload, headers || {}));
  } catch (e) {
    return P.reject(e);
  }
}

// A failure as the page sees it: an Error whose message is the whole text and
// whose code is the lower-case word before ": ", or "error".
function fail(e) {
  var message;
  if (typeof e === 'string') {
    message = e;
  } else {
    try {
      message = e != null && e.message != null && String(e.message) !== '' ? String(e.message) : String(e);
    } catch (x) {
      message = 'error';
    }
  }
  var m = /^([a-z_]+): /.exec(message);
  var err = new Err(message);
  err.code = m ? m[1] : 'error';
  return err;
}

function call(name, payload, headers) {
  return inv(name, payload, headers).then(undefined, function (e) { throw fail(e); });
}

// Runs a step that may throw while it builds a call (a text that cannot be
// percent-encoded, a value that cannot become a number) as a rejection.
function guarded(step) {
  try { return step(); } catch (e) { return P.reject(fail(e)); }
}

function isBytes(d) {
  return isView(d) || apply(tagOf, d, []) === '[object ArrayBuffer]';
}

function bytesOf(d) {
  if (isView(d)) {
    if (apply(tagOf, d, []) === '[object Uint8Array]') return d;
    return new U8(d.buffer, d.byteOffset, d.byteLength);
  }
  if (apply(tagOf, d, []) === '[object ArrayBuffer]') return new U8(d);
  throw new TypeErr(BYTES_NEEDED);
}

// A byte answer (an array buffer, a view, or a JSON list of byte values) as a
// Uint8Array; anything else as no bytes.
function asBytes(v) {
  if (v != null && isBytes(v)) return bytesOf(v);
  if (isArray(v)) {
    var u = new U8(v.length);
    for (var i = 0; i < v.length; i++) u[i] = v[i];
    return u;
  }
  return new U8(0);
}

var B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
function base64(u) {
  var out = '';
  for (var i = 0; i < u.length; i += 3) {
    var n = (u[i] << 16) | ((i + 1 < u.length ? u[i + 1] : 0) << 8) | (i + 2 < u.length ? u[i + 2] : 0);
    out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63] +
      (i + 1 < u.length ? B64[(n >> 6) & 63] : '=') + (i + 2 < u.length ? B64[n & 63] : '=');
  }
  return out;
}

// A byte body as it travels: the bytes themselves; the base64 form only for
// the tablet edition of the script.
function wire(bytes) {
  return flags.mobile === true ? { b64: base64(bytes) } : bytes;
}

function utf8(t) { return encoder.encode(t); }
function fromUtf8(u) { return decoder.decode(u); }

function text(v) { return v == null ? '' : String(v); }
function enc(v) { return encodeComponent(text(v)); }
function clamp(n, lo, hi) { return n < lo ? lo : n > hi ? hi : n; }
function u32(u, at) { return ((u[at] << 24) >>> 0) + (u[at + 1] << 16) + (u[at + 2] << 8) + u[at + 3]; }
function copy(u, from, to) { return new U8(u.subarray(from, to)); }
function noop() {}

// A number that the page gave, or the fallback when it is missing, zero or not
// a number, rounded and held within its range.
function wholeIn(v, fallback, lo, hi) {
  var n = Math.round(Number(v));
  if (!n) n = fallback;
  return clamp(n, lo, hi);
}

function lowBytes(list) {
  var out = [];
  var n = list && typeof list.length === 'number' ? list.length : 0;
  for (var i = 0; i < n; i++) out.push(list[i] & 255);
  return out;
}

// Calls a handler of the page as a method of its owner; what it throws stays
// with the page and does not stop the transport that called it.
function swallow(owner, f, args) {
  if (typeof f !== 'function') return;
  try { apply(f, owner, args || []); } catch (e) { /* the page's own handler failed */ }
}

// A framed reply: a 16-bit status, a 32-bit header length, the header object
// as JSON text, then the body (all numbers big-endian).
function framed(answer) {
  var u = asBytes(answer);
  if (u.length < 6) throw fail('network: short answer');
  var n = u32(u, 2);
  var headers = {};
  try {
    var h = JSONParse(fromUtf8(u.subarray(6, 6 + n)));
    if (h && typeof h === 'object' && !isArray(h)) headers = h;
  } catch (e) { /* unreadable headers read as none */ }
  return { status: (u[0] << 8) | u[1], headers: headers, body: copy(u, Math.min(6 + n, u.length), u.length) };
}

// ---- For the page hooks

// Commands of the page hooks go straight to the entry; their failures are ignored.
function quiet(name, payload) { return inv(name, payload).then(undefined, function () { return undefined; }); }

// The link (an a or area element with an address) that holds a node, if any.
function nearestLink(node) {
  for (var el = node; el; el = el.parentNode) {
    if (el.nodeType === 1 && (el.localName === 'a' || el.localName === 'area') && el.hasAttribute('href')) return el;
  }
  return null;
}

// A click listener of a page hook, put on the document once (marked by `mark`),
// now and again when the document has loaded.
function onDocumentClick(mark, listener, capture) {
  function hook() {
    var doc = w.document;
    if (!doc || doc[mark]) return;
    define(doc, mark, { value: true });
    doc.addEventListener('click', listener, capture);
  }
  hook();
  w.addEventListener('DOMContentLoaded', hook);
}
