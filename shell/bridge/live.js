// Live: the transports of a Rorezi Veve session, its advertising and browsing on the
// local network, the relay, and the exported session state.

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
