// The bootstrap of the shell's web-process extension (src/webext/extension.cpp). The
// extension runs it in the page's own world as each document of the shell's own pages
// starts, before any script of the page, so the intrinsics it keeps are the real ones.
// It is an expression: the function the extension calls with its native send(id, name,
// kind, body, headers), which gives back settle(id, kind, value) for the answers.
//
// The entry (invoke) lives only in this closure and in what window.__klTakeEntry gives
// out, once; the bridge script takes it and the page never sees it. A call's payload
// goes out as JSON text (kind 0) or as bytes (kind 1); an answer comes back as JSON text
// (kind 0), bytes (kind 1) or an error text (any other kind).
(function (send) {
  'use strict';
  const global = globalThis;
  const PromiseCtor = Promise;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isView = ArrayBuffer.isView;
  const ArrayBufferCtor = ArrayBuffer;
  const Bytes = Uint8Array;
  const ownKeys = Object.keys;
  const blank = Object.create;
  const defineProperty = Object.defineProperty;
  const toText = String;
  const pending = blank(null);
  let next = 1;
  let taken = false;

  function invoke(name, payload, headers) {
    return new PromiseCtor(function (resolve, reject) {
      const id = next++;
      try {
        let kind = 0, body = 'null', head = '{}';
        if (payload instanceof ArrayBufferCtor) {
          kind = 1; body = payload;
        } else if (isView(payload)) {
          kind = 1; body = new Bytes(payload.buffer, payload.byteOffset, payload.byteLength);
        } else if (payload !== undefined && payload !== null) {
          body = stringify(payload);
          if (typeof body !== 'string') body = 'null';
        }
        if (headers !== undefined && headers !== null) {
          const h = blank(null);
          const names = ownKeys(headers);
          for (let i = 0; i < names.length; i++) h[names[i]] = toText(headers[names[i]]);
          head = stringify(h);
        }
        pending[id] = { resolve: resolve, reject: reject };
        send(id, toText(name), kind, body, head);
      } catch (e) {
        delete pending[id];
        reject(toText(e !== null && typeof e === 'object' && 'message' in e ? e.message : e));
      }
    });
  }

  function settle(id, kind, value) {
    const p = pending[id];
    if (p === undefined) return;
    delete pending[id];
    if (kind === 0) {
      let v;
      try { v = parse(value); } catch (e) { p.reject('error: the answer was not JSON'); return; }
      p.resolve(v);
    } else if (kind === 1) {
      p.resolve(value);
    } else {
      p.reject(value);
    }
  }

  defineProperty(global, '__klTakeEntry', {
    configurable: true, enumerable: false, writable: false,
    value: function () {
      delete global.__klTakeEntry;
      if (taken) return undefined;
      taken = true;
      return invoke;
    },
  });
  return settle;
})
