// The bootstrap of the shell's web-process extension (src/webext/extension.cpp). The
// extension runs it in the page's own world as each document of the shell's own pages
// starts, before any script of the page, so the intrinsics it keeps are the real ones.
// It is an expression: the function the extension calls with its native
// send(id, name, kind, body, headers) and sendMany(calls), which gives back settle for
// the answers: settle(id, kind, value) for one, settle(answers) for many.
//
// The entry (invoke) lives only in this closure and in what window.__klTakeEntry gives
// out, once; the bridge script takes it and the page never sees it. A call's payload
// goes out as JSON text (kind 0) or as bytes (kind 1); an answer comes back as JSON text
// (kind 0), bytes (kind 1) or an error text (any other kind).
//
// Calls with JSON text whose name JSON would write as it is (no quote, backslash, control
// character or lone surrogate) wait for the end of the current script's microtasks and go
// out together: one sendMany of one text, each call `id US name US json US headers RS`
// (US is U+001F, RS U+001E; JSON text holds neither raw). Any other call first sends
// those waiting, so calls leave in the order they were made. Many text answers come the
// same way, each `id US kind US text RS`. After settling, a private event's dispatch lets
// the engine run the promise reactions at once, within the same wake-up.
(function (send, sendMany) {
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
  const apply = Reflect.apply;
  const uncurry = (f) => Function.prototype.call.bind(f);
  const indexOf = uncurry(String.prototype.indexOf);
  const slice = uncurry(String.prototype.slice);
  const enqueue = global.queueMicrotask;
  const pending = blank(null);
  let next = 1;
  let taken = false;
  let outgoing = '';
  let queued = false;

  // Answers are settled inside the dispatch of an event to a listener of ours: a script
  // entry of the engine's own, at whose end the engine runs the microtasks waiting (the
  // reactions to what was settled) at once, which a call from the extension would leave for
  // a later turn of the loop.
  let settling = null;
  let within = function (work) { work(); };
  if (typeof EventTarget === 'function' && typeof Event === 'function') {
    const dispatch = uncurry(EventTarget.prototype.dispatchEvent);
    const target = new EventTarget();
    uncurry(EventTarget.prototype.addEventListener)(target, 'kl-settle', function () {
      const work = settling;
      settling = null;
      if (work !== null) work();
    });
    const event = new Event('kl-settle');
    within = function (work) {
      settling = work;
      try { dispatch(target, event); } catch (e) { /* settled below */ }
      // Not dispatched (the event still on its way, were settling ever to come from inside
      // it): settled here all the same.
      if (settling !== null) { settling = null; work(); }
    };
  }

  function flush() {
    queued = false;
    const calls = outgoing;
    outgoing = '';
    if (calls !== '') sendMany(calls);
  }

  function invoke(name, payload, headers) {
    return new PromiseCtor(function (resolve, reject) {
      const id = next++;
      try {
        let kind = 0, body = 'null', head = '{}';
        const text = toText(name);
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
        if (kind === 0 && sendMany !== undefined && enqueue !== undefined && stringify(text).length === text.length + 2) {
          outgoing += id + '\x1f' + text + '\x1f' + body + '\x1f' + head + '\x1e';
          if (!queued) {
            queued = true;
            apply(enqueue, global, [flush]);
          }
        } else {
          if (outgoing !== '') flush();
          send(id, text, kind, body, head);
        }
      } catch (e) {
        delete pending[id];
        reject(toText(e !== null && typeof e === 'object' && 'message' in e ? e.message : e));
      }
    });
  }

  function settleOne(id, kind, value) {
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

  function settleMany(answers) {
    const end = answers.length;
    let at = 0;
    while (at < end) {
      const a = indexOf(answers, '\x1f', at);
      const b = indexOf(answers, '\x1f', a + 1);
      const c = indexOf(answers, '\x1e', b + 1);
      if (a < 0 || b < 0 || c < 0) break;
      settleOne(+slice(answers, at, a), +slice(answers, a + 1, b), slice(answers, b + 1, c));
      at = c + 1;
    }
  }

  function settle(id, kind, value) {
    if (typeof id === 'string') within(function () { settleMany(id); });
    else within(function () { settleOne(id, kind, value); });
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
