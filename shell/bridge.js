// The bridge: the one object through which the hub and the apps reach the shell
// (window.korvelinDesktop), the callbacks through which the shell calls into a page,
// and the hooks that make a browser page act as a desktop program (outside links,
// the page's own downloads, native full screen, empty pop-up addresses).
//
// It runs in the main frame before any script of the page, after the page-flags
// script. The shell's entry is handed over once by our web-process extension
// (window.__klTakeEntry) and lives only in this closure: the page never sees it.
// The entry is called directly, never through call/apply or any other method a
// page could replace later, and no function of the page ever receives it.
(function () {
  'use strict';

  var w = window;
  var flags = w.__klShellFlags || {};

  // Take the entry first, whatever happens next, so that it never stays behind
  // as a page global (a document that reuses an earlier window object).
  var invoke = null;
  if (typeof w.__klTakeEntry === 'function') {
    try { invoke = w.__klTakeEntry(); } catch (e) { invoke = null; }
  }
  if (w.korvelinDesktop) return;  // this window kept its earlier bridge
  if (typeof invoke !== 'function') return;  // not one of the shell's own pages

  // What later page scripts could replace is taken now.
  var P = w.Promise;
  var U8 = w.Uint8Array;
  var Err = w.Error;
  var TypeErr = w.TypeError;
  var URLCtor = w.URL;
  var JSONParse = JSON.parse;
  var JSONText = JSON.stringify;
  var encodeComponent = w.encodeURIComponent;
  var isArray = Array.isArray;
  var isView = ArrayBuffer.isView;
  var tagOf = Object.prototype.toString;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var apply = Reflect.apply;
  var setT = w.setTimeout.bind(w);
  var clearT = w.clearTimeout.bind(w);
  var setI = w.setInterval.bind(w);
  var clearI = w.clearInterval.bind(w);
  var encoder = new w.TextEncoder();
  var decoder = new w.TextDecoder();
  var BYTES_NEEDED = 'writeFile needs bytes (Uint8Array)';
  var INBOX_LIMIT = 4096;  // render messages waiting for a page that does not read

  // ---- Shared machinery -------------------------------------------------------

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

  // ---- Listeners and their queues ---------------------------------------------

  var listeners = { open: null, link: null, app: null, windows: null, account: null, control: null };
  var waiting = { open: [], link: [], app: [] };

  function listen(slot, cb) {
    listeners[slot] = typeof cb === 'function' ? cb : null;
    var queue = waiting[slot];
    // Each item leaves the queue before its call, so none is handed over twice.
    while (queue && listeners[slot] && queue.length) listeners[slot](queue.shift());
  }

  function handOver(slot, item) {
    if (listeners[slot]) listeners[slot](item);
    else waiting[slot].push(item);
  }

  function controlReply(id, message, session) {
    var sent = false;
    function reply(answer) {
      if (sent) return;
      sent = true;
      inv('kl_control_reply', { id: id, answer: answer === undefined ? null : answer }).then(undefined, noop);
    }
    var cb = listeners.control;
    if (!cb) {
      sent = true;
      inv('kl_control_reply', { id: id, answer: null, missing: true }).then(undefined, noop);
      return;
    }
    try {
      cb(message, session, reply);
    } catch (e) {
      var mid = message != null && message.id !== undefined ? message.id : null;
      reply({ jsonrpc: '2.0', id: mid, error: { code: -32603, message: 'Internal error' } });
    }
  }

  var pageCallbacks = {
    __klDesktopOpen: function (paths) {
      if (!isArray(paths) || !paths.length) return;
      handOver('open', paths.slice());
    },
    __klDesktopLink: function (links) {
      if (!isArray(links) || !links.length) return;
      for (var i = 0; i < links.length; i++) handOver('link', String(links[i]));
    },
    __klDesktopApp: function (slugs) {
      if (!isArray(slugs) || !slugs.length) return;
      for (var i = 0; i < slugs.length; i++) handOver('app', String(slugs[i]));
    },
    __klDesktopWindows: function (event) {
      if (listeners.windows) listeners.windows(event);
    },
    __klDesktopAccount: function (status) {
      if (listeners.account) listeners.account(status);
    },
    __klDesktopControl: controlReply
  };

  // ---- Files, dialogs and the small shell facilities -------------------------

  function dialogOpts(o) { return o && typeof o === 'object' ? o : {}; }
  function orNull(v) { return v == null ? null : v; }

  function saveDialog(o) {
    o = dialogOpts(o);
    return call('kl_save_dialog', { opts: { defaultPath: orNull(o.defaultPath), filters: o.filters || [], title: orNull(o.title) } });
  }

  function writeBody(name, path, data) {
    var bytes = bytesOf(data);
    return guarded(function () { return call(name, wire(bytes), { 'x-kl-path': enc(path) }); });
  }

  function writeFile(path, data) {
    return writeBody('kl_write_file', path, data).then(function () { return undefined; });
  }

  var startLog = {
    mark: function (stage) { return call('kl_startlog_mark', { stage: text(stage) }); },
    summary: function () {
      return call('kl_startlog_summary', {}).then(function (t) { return JSONParse(t); }).then(undefined, function () { return null; });
    },
    text: function (previous) {
      return call('kl_startlog_text', { previous: previous === true }).then(text);
    }
  };

  var links = {
    launch: function () { return call('kl_links_launch', {}); },
    onOpen: function (cb) { listen('link', cb); }
  };

  var windows = {
    open: function (o) {
      o = o && typeof o === 'object' ? o : {};
      return call('kl_windows_open', { args: {
        app: text(o.app),
        paths: isArray(o.paths) ? o.paths.map(function (p) { return String(p); }) : [],
        search: text(o.search)
      } });
    },
    list: function () { return call('kl_windows_list', {}); },
    focus: function (id) { return call('kl_windows_focus', { id: text(id) }).then(noop); },
    focusHub: function () { return call('kl_windows_focus_hub', {}).then(noop); },
    closeSelf: function () { return call('kl_close_window', {}).then(noop); },
    onChange: function (cb) { listen('windows', cb); },
    launchApps: function () { return call('kl_launch_apps', {}); },
    onLaunchApp: function (cb) { listen('app', cb); }
  };

  var popups = {
    restore: function () {
      return call('kl_popup_restore', {}).then(function (v) {
        return isArray(v) ? v.map(function (t) { return String(t); }) : [];
      });
    }
  };

  var sync = {
    state: function (o) {
      o = o && typeof o === 'object' ? o : {};
      return guarded(function () {
        return call('kl_sync_badge', { state: o.state == null ? 'off' : String(o.state), waiting: count(o.waiting), problems: count(o.problems) });
      });
    }
  };
  function count(v) {
    var n = Number(v);
    if (n !== n) n = 0;  // missing or not a number
    return clamp(Math.floor(n), 0, 1000000);
  }

  var account = {
    status: function () { return call('kl_account_status', {}); },
    signIn: function () { return call('kl_account_sign_in', {}); },
    cancel: function () { return call('kl_account_cancel', {}); },
    signOut: function () { return call('kl_account_sign_out', {}); },
    openDevicePage: function () { return call('kl_account_open_device', {}); },
    open: function () { return call('kl_account_window', {}); },
    closeWindow: function () { return call('kl_close_window', {}).then(noop); },
    onChange: function (cb) { listen('account', cb); }
  };

  // ---- Cloud requests --------------------------------------------------------

  function cloudRequest(o) {
    o = o && typeof o === 'object' ? o : {};
    return guarded(function () {
      var method = o.method ? String(o.method).toUpperCase() : 'GET';
      var body = o.body;
      var bytes;
      var type;
      if (body == null) {
        bytes = new U8(0);
        type = o.contentType ? String(o.contentType) : 'application/octet-stream';
      } else if (typeof body === 'string') {
        bytes = utf8(body);
        type = o.contentType ? String(o.contentType) : 'text/plain; charset=utf-8';
      } else if (isBytes(body)) {
        bytes = bytesOf(body);
        type = o.contentType ? String(o.contentType) : 'application/octet-stream';
      } else {
        // A JSON body is JSON whatever the page named as its type.
        bytes = utf8(JSONText(body));
        type = 'application/json';
      }
      return call('kl_cloud_request', wire(bytes), {
        'x-kl-method': method,
        'x-kl-path': text(o.path),
        'x-kl-content-type': type
      }).then(function (answer) {
        var r = framed(answer);
        var reply = r.body;
        return {
          status: r.status,
          headers: r.headers,
          body: reply,
          json: function () { return JSONParse(fromUtf8(reply)); }
        };
      });
    });
  }

  var cloud = { request: cloudRequest };

  var updates = {
    status: function () { return call('kl_updates_status', {}); },
    check: function () { return call('kl_updates_check', {}); },
    setAuto: function (on) { return call('kl_updates_set_auto', { on: !!on }); }
  };

  // ---- Byte transports: records and batches ----------------------------------

  // Walks a receive answer: kind byte, 32-bit length, body; stops early when
  // `more` says so (the transport has ended).
  function eachRecord(answer, more, visit) {
    var u = asBytes(answer);
    var at = 0;
    while (u.length - at >= 5 && more()) {
      var n = u32(u, at + 1);
      var body = copy(u, at + 5, Math.min(at + 5 + n, u.length));
      var kind = u[at];
      at += 5 + n;
      visit(kind, body);
    }
  }

  function batch(messages) {
    var size = 0;
    var i;
    for (i = 0; i < messages.length; i++) size += 4 + messages[i].length;
    var out = new U8(size);
    var at = 0;
    for (i = 0; i < messages.length; i++) {
      var m = messages[i];
      out[at] = (m.length >>> 24) & 255;
      out[at + 1] = (m.length >>> 16) & 255;
      out[at + 2] = (m.length >>> 8) & 255;
      out[at + 3] = m.length & 255;
      out.set(m, at + 4);
      at += 4 + m.length;
    }
    return out;
  }

  // ---- Live ------------------------------------------------------------------

  function liveTransport(kind, o) {
    o = o && typeof o === 'object' ? o : {};
    return function (handlers) {
      var h = handlers && typeof handlers === 'object' ? handlers : {};
      var id = null;
      var closed = false;
      var busy = false;
      var opened = false;
      var out = [];

      function end(reason, code) {
        if (closed) return;
        closed = true;
        if (id !== null) inv('kl_live_close', { id: id }).then(undefined, noop);
        swallow(h, h.close, [typeof reason === 'string' ? reason : text(reason), typeof code === 'number' ? code : 0]);
      }

      // At most one send under way; what the page sends meanwhile goes out as the
      // next batch, in order.
      function flush() {
        if (busy || closed || id === null || !out.length) return;
        busy = true;
        var messages = out;
        out = [];
        function settled() { busy = false; flush(); }
        inv('kl_live_send', wire(batch(messages)), { 'x-kl-live': String(id) }).then(settled, settled);
      }

      function receive() {
        if (closed) return;
        inv('kl_live_recv', { id: id }).then(function (answer) {
          if (closed) return;
          eachRecord(answer, function () { return !closed; }, function (k, body) {
            if (k === 0) {
              opened = true;
              swallow(h, h.open);
            } else if (k === 1) {
              swallow(h, h.message, [body]);
            } else {
              var info = {};
              try { info = JSONParse(fromUtf8(body)) || {}; } catch (e) { info = {}; }
              end(info.reason, info.code);
            }
          });
          receive();
        }, function () { end('gone', 0); });
      }

      inv('kl_live_open', { args: {
        kind: text(kind),
        url: text(o.url),
        app: text(o.app),
        schema: o.schema == null ? null : Number(o.schema)
      } }).then(function (answer) {
        if (closed) {
          inv('kl_live_close', { id: answer }).then(undefined, noop);
          return;
        }
        id = answer;
        flush();
        receive();
      }, function (e) {
        end(typeof e === 'string' ? e : fail(e).message, 0);
      });

      return freeze({
        send: function (bytes) {
          if (closed) return;
          out.push(new U8(bytesOf(bytes)));
          flush();
        },
        close: function () {
          if (closed) return;
          closed = true;
          if (id !== null) inv('kl_live_close', { id: id }).then(undefined, noop);
        },
        get connecting() { return !opened && !closed; }
      });
    };
  }

  function adTarget(tag) {
    if (tag !== null && typeof tag === 'object') return { room: text(tag.room) };
    return { tag: text(tag) };
  }

  function liveSignIn(aud) {
    return cloudRequest({ method: 'POST', path: '/api/v1/live/assertion', body: { aud: text(aud) } }).then(function (r) {
      if (r.status !== 200) return null;
      var answer = r.json();
      var data = answer && answer.data ? answer.data : answer;
      if (!data || typeof data.assertion !== 'string') return null;
      var assertion = data.assertion;
      if (!data.picture_sha256) return { assertion: assertion, picture: null };
      return cloudRequest({ method: 'GET', path: '/api/v1/me/avatar?size=64' }).then(function (p) {
        var ok = p.status === 200 && p.body.length >= 1 && p.body.length <= 16384;
        return { assertion: assertion, picture: ok ? p.body : null };
      }, function () {
        return { assertion: assertion, picture: null };
      });
    }).then(undefined, function () { return null; });
  }

  var live = {
    encrypts: false,
    transport: liveTransport,
    session: function () { return call('kl_live_session', {}); },
    advertise: function (tag, o) {
      var args = adTarget(tag);
      args.app = text(o && o.app);
      return call('kl_live_advertise', { args: args });
    },
    unadvertise: function (tag) { return call('kl_live_unadvertise', { args: adTarget(tag) }); },
    browse: function (tag, ms) {
      var args = adTarget(tag);
      args.ms = wholeIn(ms, 1500, 100, 5000);
      return call('kl_live_browse', { args: args });
    },
    relay: function (url, ticket) { return call('kl_live_relay', { args: { url: text(url), ticket: text(ticket) } }); },
    relayStop: function () { return call('kl_live_relay_stop', {}); },
    exportState: function () { return call('kl_live_export', {}).then(asBytes); },
    startFrom: function (bytes) { return call('kl_live_start_from', wire(bytesOf(bytes))); },
    signIn: liveSignIn
  };

  // ---- Render nodes ----------------------------------------------------------

  function renderTransport(id) {
    var closed = false;
    var closeFired = false;
    var busy = false;
    var onmessage = null;
    var onclose = null;
    var out = [];
    var inbox = [];
    var receiving = false;

    // Messages wait for onmessage; onclose fires once, after the last of them.
    function deliver() {
      while (onmessage && inbox.length) swallow(t, onmessage, [inbox.shift()]);
      if (closed && !inbox.length && onclose && !closeFired) {
        closeFired = true;
        swallow(t, onclose);
      }
      receive();
    }

    function end() {
      if (closed) return;
      closed = true;
      inv('kl_render_close', { id: id }).then(undefined, noop);
      deliver();
    }

    function flush() {
      if (busy || closed || !out.length) return;
      busy = true;
      inv('kl_render_send', wire(out.shift()), { 'x-kl-render': String(id) }).then(undefined, end).then(function () {
        busy = false;
        flush();
      });
    }

    // A page that never reads would let a peer fill its memory: past a bound of
    // waiting messages the bridge stops asking, and the shell's own bounded queue
    // holds the rest until the page reads again.
    function receive() {
      if (closed || receiving || inbox.length >= INBOX_LIMIT) return;
      receiving = true;
      inv('kl_render_recv', { id: id }).then(function (answer) {
        var ended = false;
        eachRecord(answer, function () { return !closed; }, function (kind, body) {
          if (kind === 1) {
            inbox.push(body);
            deliver();
          } else if (kind === 2) {
            ended = true;
            end();
          }
        });
        receiving = false;
        if (!ended) receive();
      }, function () {
        receiving = false;
        end();
      });
    }

    var t = freeze({
      send: function (b) {
        if (closed) return;
        out.push(new U8(bytesOf(b)));
        flush();
      },
      close: end,
      get onmessage() { return onmessage; },
      set onmessage(f) { onmessage = typeof f === 'function' ? f : null; deliver(); },
      get onclose() { return onclose; },
      set onclose(f) { onclose = typeof f === 'function' ? f : null; deliver(); }
    });
    receive();
    return t;
  }

  function makeRenderNodes() {
    var conns = [];
    var waitingTransports = [];
    var nodeSubs = [];
    var acceptOn = false;
    var poll = 0;
    var last = '';

    function hand(t) {
      if (!conns.length) { waitingTransports.push(t); return; }
      var now = conns.slice();
      for (var i = 0; i < now.length; i++) swallow(undefined, now[i], [t]);
    }

    function acceptLoop() {
      if (acceptOn) return;
      acceptOn = true;
      function next() {
        inv('kl_render_accept', {}).then(function (id) {
          if (id == null) { acceptOn = false; return; }
          hand(renderTransport(id));
          next();
        }, function () { acceptOn = false; });
      }
      next();
    }

    function browse(ms) {
      return call('kl_render_browse', { args: { ms: wholeIn(ms, 1500, 100, 5000) } }).then(function (v) {
        return isArray(v) ? v : [];
      });
    }

    function tick() {
      browse().then(undefined, function () { return []; }).then(function (list) {
        if (!nodeSubs.length) return;  // the last watcher left meanwhile
        var now = JSONText(list);
        if (now === last) return;
        last = now;
        var subs = nodeSubs.slice();
        for (var i = 0; i < subs.length; i++) swallow(undefined, subs[i], [list]);
      });
    }

    function remove(list, cb) {
      var at = list.indexOf(cb);
      if (at >= 0) list.splice(at, 1);
    }

    return {
      advertise: function (tag) {
        return call('kl_render_advertise', { args: { tag: text(tag) } }).then(function (v) {
          acceptLoop();
          return v;
        });
      },
      stopAdvertising: function () { return call('kl_render_unadvertise', {}); },
      onConnection: function (cb) {
        if (typeof cb !== 'function') return noop;
        if (conns.indexOf(cb) < 0) conns.push(cb);
        while (waitingTransports.length) cb(waitingTransports.shift());
        return function () { remove(conns, cb); };
      },
      browse: function () { return browse(1500); },
      onNodes: function (cb) {
        if (typeof cb !== 'function') return noop;
        if (nodeSubs.indexOf(cb) < 0) nodeSubs.push(cb);
        if (!poll) poll = setI(tick, 5000);
        tick();
        return function () {
          remove(nodeSubs, cb);
          if (!nodeSubs.length && poll) {
            clearI(poll);
            poll = 0;
            last = '';
          }
        };
      },
      connect: function (o) {
        o = o && typeof o === 'object' ? o : {};
        return guarded(function () {
          return call('kl_render_connect', { args: { host: text(o.host || ''), port: Number(o.port) || 0 } }).then(renderTransport);
        });
      }
    };
  }

  // ---- Engines, printers, scanners, devices, machines ------------------------

  function engineHeader(value) { return { 'x-kl-engine': encodeComponent(JSONText(value)) }; }
  function orDefault(v, fallback) { return v == null || v === '' ? fallback : String(v); }

  var engines = {
    list: function () { return call('kl_engine_list', {}); },
    openList: function () { return call('kl_engine_open_list', {}); },
    project: function () { return call('kl_engine_project', {}); },
    pickProject: function () { return call('kl_engine_project_pick', {}); },
    find: function (engine) { return call('kl_engine_find', { engine: text(engine) }); },
    pick: function (engine) { return call('kl_engine_pick', { engine: text(engine) }); },
    forget: function (engine) { return call('kl_engine_forget', { engine: text(engine) }); },
    start: function (engine, bytes, settings) {
      var body = bytesOf(bytes);
      return guarded(function () {
        return call('kl_engine_start', wire(body), engineHeader({ engine: text(engine), settings: settings == null ? {} : settings }));
      });
    },
    status: function (job) { return call('kl_engine_status', { job: job }); },
    cancel: function (job) { return call('kl_engine_cancel', { job: job }); },
    result: function (job) { return call('kl_engine_result', { job: job }).then(asBytes); },
    bambuConnect: function (bytes, name) {
      var body = bytesOf(bytes);
      return guarded(function () {
        return call('kl_engine_bambu_connect', wire(body), { 'x-kl-name': encodeComponent(orDefault(name, 'plate')) });
      });
    },
    open: function (program, bytes, o) {
      var body = bytesOf(bytes);
      o = o && typeof o === 'object' ? o : {};
      return guarded(function () {
        var request = { program: text(program), kind: orDefault(o.kind, 'usd'), name: orDefault(o.name, 'scene') };
        return call('kl_engine_open', wire(body), { 'x-kl-open': encodeComponent(JSONText(request)) });
      });
    },
    send: function (bytes, o) {
      var body = bytesOf(bytes);
      o = o && typeof o === 'object' ? o : {};
      return guarded(function () {
        return call('kl_engine_send', wire(body), { 'x-kl-open': encodeComponent(JSONText({ name: orDefault(o.name, 'scene') })) });
      });
    },
    addonFind: function (decl) {
      return guarded(function () { return call('kl_engine_addon_find', {}, engineHeader(decl == null ? {} : decl)); });
    },
    addonPick: function (decl) {
      return guarded(function () { return call('kl_engine_addon_pick', {}, engineHeader(decl == null ? {} : decl)); });
    },
    addonStart: function (decl, bytes, settings) {
      var body = bytesOf(bytes);
      return guarded(function () {
        var request = {};
        var source = decl && typeof decl === 'object' ? decl : {};
        for (var k in source) if (Object.prototype.hasOwnProperty.call(source, k)) request[k] = source[k];
        request.settings = settings == null ? {} : settings;
        return call('kl_engine_addon_start', wire(body), engineHeader(request));
      });
    }
  };

  var printers = {
    list: function () { return call('kl_printers_list', {}); },
    print: function (bytes, job) {
      var body = bytesOf(bytes);
      job = job && typeof job === 'object' ? job : {};
      return guarded(function () {
        var request = {
          printer: text(job.printer),
          copies: wholeIn(job.copies, 1, 1, 99),
          paper: text(job.paper),
          landscape: !!job.landscape,
          title: text(job.title)
        };
        return call('kl_print', wire(body), { 'x-kl-print': encodeComponent(JSONText(request)) });
      });
    }
  };

  var scanners = {
    browse: function (ms) {
      return call('kl_scanners_browse', { args: { ms: wholeIn(ms, 2500, 200, 8000) } }).then(function (v) {
        return isArray(v) ? v : [];
      });
    },
    request: function (id, method, path, body) {
      return call('kl_scanner_request', { args: {
        id: text(id),
        method: method == null ? 'GET' : String(method),
        path: text(path),
        body: body == null ? null : String(body)
      } }).then(framed);
    }
  };

  function listOrEmpty(v) { return isArray(v) ? v : []; }
  function byId(name) { return function (id) { return call(name, { id: text(id) }); }; }

  var devices = {
    hidList: function () { return call('kl_hid_list', {}).then(listOrEmpty); },
    midiList: function () { return call('kl_midi_list', {}).then(listOrEmpty); },
    hidBlocked: function () { return call('kl_hid_blocked', {}).then(function (v) { return typeof v === 'number' ? v : 0; }); },
    hidRule: function () { return call('kl_hid_rule', {}).then(text); },
    hidOpen: byId('kl_hid_open'),
    hidClose: byId('kl_hid_close'),
    hidRecv: byId('kl_hid_recv'),
    midiOpen: byId('kl_midi_open'),
    midiClose: byId('kl_midi_close'),
    midiRecv: byId('kl_midi_recv')
  };

  var machines = {
    request: function (step) {
      step = step && typeof step === 'object' ? step : {};
      var b = step.body;
      var body = b == null ? new U8(0) : typeof b === 'string' ? utf8(b) : bytesOf(b);
      return guarded(function () {
        return call('kl_machine_request', wire(body), {
          'x-kl-method': step.method ? String(step.method).toUpperCase() : 'GET',
          'x-kl-url': text(step.url),
          'x-kl-machine': text(step.machine),
          'x-kl-headers': JSONText(step.headers && typeof step.headers === 'object' ? step.headers : {})
        }).then(framed);
      });
    },
    keySet: function (id, key) { return call('kl_machine_key_set', { id: text(id), key: text(key) }); },
    keyHas: byId('kl_machine_key_has'),
    keyForget: byId('kl_machine_key_forget')
  };

  function hostFetch(url) {
    return call('kl_host_fetch', { url: text(url) }).then(function (answer) {
      var r = framed(answer);
      var body = r.body;
      function bodyText() { return new P(function (resolve) { resolve(fromUtf8(body)); }); }
      return {
        ok: r.status >= 200 && r.status <= 299,
        status: r.status,
        text: bodyText,
        json: function () { return bodyText().then(function (t) { return JSONParse(t); }); }
      };
    });
  }

  function port(v) { var n = Math.round(Number(v)); return n === n ? n : 0; }

  var liveNet = {
    open: function (o) {
      o = o && typeof o === 'object' ? o : {};
      return call('kl_live_net_open', { protocol: text(o.protocol), host: text(o.host), port: o.port == null ? null : port(o.port) }).then(Number);
    },
    send: function (id, bytes) { return call('kl_live_net_send', { id: Number(id), bytes: lowBytes(bytes) }); },
    recv: function (id, waitMs) {
      return call('kl_live_net_recv', { id: Number(id), waitMs: wholeInOrZero(waitMs, 1000, 1, 5000) }).then(asBytes);
    },
    close: function (id) { return call('kl_live_net_close', { id: Number(id) }).then(function (v) { return !!v; }); }
  };
  // Like wholeIn, but a zero the page gave stays a (shortest) wait.
  function wholeInOrZero(v, fallback, lo, hi) {
    var n = v == null ? fallback : Math.round(Number(v));
    if (n !== n) n = fallback;
    return clamp(n, lo, hi);
  }

  var plc = {
    start: function (p) { return call('kl_plc_start', { port: port(p) }); },
    connect: function (host, p) { return call('kl_plc_connect', { host: text(host), port: port(p) }); },
    poll: function () { return call('kl_plc_poll', {}); },
    stop: function () { return call('kl_plc_stop', {}); },
    disconnect: function () { return call('kl_plc_disconnect', {}); },
    respond: function (id, bytes) { return call('kl_plc_respond', { id: Number(id), bytes: bytes == null ? null : lowBytes(bytes) }); },
    exchange: function (bytes) { return call('kl_plc_exchange', { bytes: bytes == null ? null : lowBytes(bytes) }); }
  };

  // ---- AI integration --------------------------------------------------------

  var control = {
    start: function () { return call('kl_control_start', {}); },
    stop: function () { return call('kl_control_stop', {}); },
    server: function () { return call('kl_control_server', {}); },
    newToken: function () { return call('kl_control_new_token', {}); },
    dropSession: function (id) { return call('kl_control_drop_session', { id: text(id) }); },
    onRequest: function (cb) { listen('control', cb); }
  };

  function byPath(name) { return function (path) { return call(name, { path: text(path) }); }; }

  var connect = {
    env: function () { return call('kl_connect_env', {}); },
    exists: byPath('kl_connect_exists'),
    read: byPath('kl_connect_read'),
    mkdirp: byPath('kl_connect_mkdirp'),
    write: function (path, t) { return call('kl_connect_write', { path: text(path), text: text(t) }); },
    rename: function (from, to) { return call('kl_connect_rename', { from: text(from), to: text(to) }); },
    which: function (cmd) { return call('kl_connect_which', { cmd: text(cmd) }); },
    run: function (cmd, args) {
      return call('kl_connect_run', { cmd: text(cmd), args: isArray(args) ? args.map(function (a) { return String(a); }) : [] });
    }
  };

  var ask = {
    keySet: function (name, secret) { return call('kl_ask_key_set', { name: text(name), secret: text(secret) }); },
    keyHas: function (name) { return call('kl_ask_key_has', { name: text(name) }); },
    keyDelete: function (name) { return call('kl_ask_key_delete', { name: text(name) }); },
    call: function (o) {
      o = o && typeof o === 'object' ? o : {};
      var r = o.request && typeof o.request === 'object' ? o.request : o;
      return call('kl_ask_call', {
        provider: text(o.provider),
        baseUrl: text(o.baseUrl),
        keyName: text(o.keyName),
        request: {
          path: text(r.path),
          headers: r.headers && typeof r.headers === 'object' ? r.headers : {},
          body: r.body === undefined ? null : r.body
        }
      });
    }
  };

  // ---- The bridge object -------------------------------------------------------

  var suite = flags.suite === true;
  var liveOn = flags.live === true;
  var mobile = flags.mobile === true;
  var signInOn = flags.account !== false;

  var bridge = {
    version: 1,
    info: function () { return call('kl_info', {}); },
    deviceName: function () { return call('kl_device_name', {}).then(function (v) { return v ? String(v) : ''; }); },
    startLog: startLog,
    openDialog: function (o) {
      o = dialogOpts(o);
      return call('kl_open_dialog', { opts: { multiple: !!o.multiple, filters: o.filters || [], title: orNull(o.title) } });
    },
    saveDialog: saveDialog,
    openFolderDialog: function (o) {
      return call('kl_open_folder_dialog', { opts: { title: orNull(dialogOpts(o).title) } });
    },
    readFile: function (path) { return call('kl_read_file', { path: text(path) }).then(asBytes); },
    writeFile: writeFile,
    createFileExclusive: function (path, data) { return writeBody('kl_create_file_exclusive', path, data); },
    removeFile: function (path) { return call('kl_remove_file', { path: text(path) }); },
    stat: function (path) { return call('kl_stat', { path: text(path) }).then(orNull); },
    listDir: function (path) { return call('kl_list_dir', { path: text(path) }); },
    launchFiles: function () { return call('kl_launch_files', {}); },
    onOpenFiles: function (cb) { listen('open', cb); },
    links: links,
    windows: windows,
    popups: popups,
    sync: sync,
    account: account,
    cloud: cloud,
    updates: updates,
    live: live,
    renderNodes: makeRenderNodes(),
    engines: engines,
    printers: printers,
    scanners: scanners,
    devices: devices,
    machines: machines,
    liveNet: liveNet,
    plc: plc,
    control: control,
    connect: connect,
    ask: ask
  };

  if (!signInOn) {
    delete bridge.account;
    delete bridge.cloud;
    delete live.signIn;
  }
  if (!suite) {
    delete bridge.windows;
    delete bridge.control;
    delete bridge.links;
    delete bridge.devices;
  }
  if (!(suite && liveOn) || mobile) delete bridge.renderNodes;
  if (!liveOn || mobile) delete bridge.scanners;
  if (!(suite && liveOn)) delete bridge.live;
  if (mobile) {
    delete bridge.printers;
    delete bridge.control;
    delete bridge.liveNet;
    delete bridge.engines;
    delete bridge.devices;
  }
  for (var name in bridge) {
    if (bridge[name] !== null && typeof bridge[name] === 'object') freeze(bridge[name]);
  }

  for (var cbName in pageCallbacks) {
    define(w, cbName, { value: pageCallbacks[cbName], writable: false, configurable: false, enumerable: false });
  }
  define(w, 'korvelinDesktop', { value: freeze(bridge), writable: false, configurable: false, enumerable: true });
  if (suite && !mobile) {
    define(w, 'klStudioBridge', { value: freeze({ hostFetch: hostFetch }), writable: false, configurable: false, enumerable: true });
  }

  // ---- Page hooks ----------------------------------------------------------------

  // Commands of the hooks go straight to the entry; their failures are ignored.
  function quiet(name, payload) { return inv(name, payload).then(undefined, function () { return undefined; }); }

  // A link that leaves the site: http or https to another origin, or mailto. It
  // goes to the person's browser or mail program, not into the app's window.
  function outsideUrl(u) {
    var url;
    try { url = new URLCtor(String(u), w.location.href); } catch (e) { return null; }
    if (url.protocol === 'mailto:') return url.href;
    if ((url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== w.location.origin) return url.href;
    return null;
  }

  function nearestLink(node) {
    for (var el = node; el; el = el.parentNode) {
      if (el.nodeType === 1 && (el.localName === 'a' || el.localName === 'area') && el.hasAttribute('href')) return el;
    }
    return null;
  }

  function isDownloadLink(a) {
    return !!a && a.hasAttribute('download') && /^(blob|data):/i.test(a.getAttribute('href').trim());
  }

  // Outside links through window.open; the outermost wrapper opens an empty
  // pop-up for a missing address.
  var pageOpen = w.open;
  function openOutside(url) {
    var out = outsideUrl(url);
    if (out) {
      quiet('kl_open_url', { url: out });
      return null;
    }
    return apply(pageOpen, w, arguments);
  }
  w.open = function (url) {
    var args = [];
    for (var i = 0; i < arguments.length; i++) args.push(arguments[i]);
    if (url == null || url === '') args[0] = 'about:blank';
    return apply(openOutside, w, args);
  };

  // The page's own downloads. Pages often revoke an object URL right after the
  // click, so each blob is remembered for a minute after its revocation.
  var blobs = new Map();
  var urlCreate = URLCtor.createObjectURL;
  var urlRevoke = URLCtor.revokeObjectURL;
  if (typeof urlCreate === 'function') {
    URLCtor.createObjectURL = function (obj) {
      var url = apply(urlCreate, URLCtor, [obj]);
      if (apply(tagOf, obj, []) === '[object Blob]' || apply(tagOf, obj, []) === '[object File]') blobs.set(url, obj);
      return url;
    };
  }
  if (typeof urlRevoke === 'function') {
    URLCtor.revokeObjectURL = function (url) {
      var r = apply(urlRevoke, URLCtor, [url]);
      var key = String(url);
      if (blobs.has(key)) setT(function () { blobs.delete(key); }, 60000);
      return r;
    };
  }

  function blobBytes(blob) {
    if (typeof blob.arrayBuffer === 'function') return blob.arrayBuffer();
    return new P(function (resolve, reject) {
      var reader = new w.FileReader();
      reader.onload = function () { resolve(reader.result); };
      reader.onerror = function () { reject(reader.error); };
      reader.readAsArrayBuffer(blob);
    });
  }

  function saveDownload(a) {
    var name = a.getAttribute('download') || 'download';
    var url = a.getAttribute('href').trim();
    // The bytes are taken at the click, before the panel: the page may revoke
    // the URL or drop the blob while the person chooses.
    var blob = blobs.get(url);
    var bytes = guarded(function () {
      return blob ? blobBytes(blob) : w.fetch(url).then(function (r) { return r.arrayBuffer(); });
    });
    bytes.then(undefined, noop);
    saveDialog({ defaultPath: name }).then(function (path) {
      if (typeof path !== 'string' || !path) return undefined;
      return bytes.then(function (buf) { return writeFile(path, buf); });
    }).then(undefined, noop);
  }

  var anchorProto = w.HTMLAnchorElement && w.HTMLAnchorElement.prototype;
  if (anchorProto) {
    var pageClick = anchorProto.click;
    // A detached anchor's click never reaches the document's listener.
    anchorProto.click = function () {
      if (isDownloadLink(this) && !this.isConnected) {
        saveDownload(this);
        return undefined;
      }
      return apply(pageClick, this, arguments);
    };
  }

  function onOutsideClick(e) {
    if (e.defaultPrevented) return;
    var a = nearestLink(e.target);
    if (!a || a.hasAttribute('download')) return;
    var out = outsideUrl(a.href);
    if (!out) return;
    e.preventDefault();
    quiet('kl_open_url', { url: out });
  }

  function onDownloadClick(e) {
    var a = nearestLink(e.target);
    if (!isDownloadLink(a)) return;
    e.preventDefault();
    saveDownload(a);
  }

  function hookDocument() {
    var doc = w.document;
    if (!doc) return;
    if (!doc.__klLinksOut) {
      define(doc, '__klLinksOut', { value: true });
      doc.addEventListener('click', onOutsideClick, false);
    }
    if (!doc.__klSaveDownloads) {
      define(doc, '__klSaveDownloads', { value: true });
      doc.addEventListener('click', onDownloadClick, true);
    }
  }
  hookDocument();
  w.addEventListener('DOMContentLoaded', hookDocument);

  // Native full screen of the root element: the window itself goes full screen,
  // and the page sees the standard interface.
  var docProto = w.Document.prototype;
  var elementProto = w.Element.prototype;
  var pageRequest = elementProto.requestFullscreen;
  var pageExit = docProto.exitFullscreen;
  var elementGetter = (Object.getOwnPropertyDescriptor(docProto, 'fullscreenElement') || {}).get;
  var full = { element: null, pending: null, check: 0, resize: 0 };

  function engineElement(doc) {
    return elementGetter ? apply(elementGetter, doc, []) : null;
  }

  function isFull() {
    return quiet('kl_is_fullscreen', {}).then(function (v) { return v === true; });
  }

  function fireChange() {
    var target = w.document.documentElement || w.document;
    target.dispatchEvent(new w.Event('fullscreenchange', { bubbles: true }));
  }

  function leftFullScreen() {
    full.element = null;
    if (full.check) clearI(full.check);
    full.check = 0;
    fireChange();
  }

  // Full screen left by the window's own controls: noticed by the periodic check
  // or after the window stops resizing, never while a request is on its way.
  function checkStillFull() {
    if (!full.element || full.pending) return;
    isFull().then(function (on) {
      if (!on && full.element && !full.pending) leftFullScreen();
    });
  }

  function enterFullScreen() {
    if (full.element) return P.resolve();
    if (full.pending) return full.pending;
    var root = w.document.documentElement;
    var tries = 0;
    full.pending = quiet('kl_set_fullscreen', { on: true }).then(function ask() {
      return isFull().then(function (on) {
        if (on) return true;
        tries++;
        if (tries >= 40) return false;
        return new P(function (resolve) { setT(resolve, 75); }).then(ask);
      });
    }).then(function (on) {
      full.pending = null;
      if (!on) throw new TypeErr('The window did not go full screen');
      full.element = root;
      full.check = setI(checkStillFull, 1000);
      fireChange();
    }, function (e) {
      full.pending = null;
      throw e;
    });
    return full.pending;
  }

  function exitFullScreen() {
    leftFullScreen();
    return quiet('kl_set_fullscreen', { on: false }).then(noop);
  }

  elementProto.requestFullscreen = function () {
    if (this === w.document.documentElement) return enterFullScreen();
    if (typeof pageRequest === 'function') return apply(pageRequest, this, arguments);
    return P.reject(new TypeErr('Full screen is not available'));
  };
  docProto.exitFullscreen = function () {
    if (this === w.document && full.element) return exitFullScreen();
    if (typeof pageExit === 'function' && engineElement(this)) return apply(pageExit, this, arguments);
    return P.reject(new TypeErr('Not in full screen'));
  };
  define(docProto, 'fullscreenElement', {
    configurable: true,
    enumerable: true,
    get: function () {
      if (this === w.document && full.element) return full.element;
      return engineElement(this);
    }
  });
  define(docProto, 'fullscreenEnabled', { configurable: true, enumerable: true, get: function () { return true; } });

  w.addEventListener('resize', function () {
    if (!full.element) return;
    if (full.resize) clearT(full.resize);
    full.resize = setT(function () { full.resize = 0; checkStillFull(); }, 250);
  });
  w.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape' || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || !full.element) return;
    exitFullScreen();
  }, true);
})();
