// Render nodes: app windows on other computers, found on the local network, that
// carry bytes one message at a time.

// Bytes of render messages waiting for a page that does not read: the shell's own event
// queue holds as much again, so a peer that keeps sending waits on TCP instead.
var INBOX_BYTES = 16 * 1024 * 1024;
// What a waiting message costs the page beyond its bytes (its array object and its slot in
// the inbox; an empty one measures about 80 bytes in the web process): an empty message
// weighs this much, so the bound holds whatever the sizes.
var MESSAGE_COST = 128;

function renderTransport(id) {
  var closed = false;
  var closeFired = false;
  var busy = false;
  var onmessage = null;
  var onclose = null;
  var out = [];
  // Taken from `first` on: a shift would move every waiting message for each one taken.
  var inbox = [];
  var first = 0;
  var inboxBytes = 0;
  var receiving = false;

  function take() {
    var m = inbox[first];
    inbox[first++] = undefined;
    if (first * 2 >= inbox.length) {
      inbox = inbox.slice(first);
      first = 0;
    }
    inboxBytes -= MESSAGE_COST + m.length;
    return m;
  }

  // Messages wait for onmessage; onclose fires once, after the last of them.
  function deliver() {
    while (onmessage && inbox.length > first) swallow(t, onmessage, [take()]);
    if (closed && inbox.length === first && onclose && !closeFired) {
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
  // waiting bytes the bridge stops asking, and the shell's own bounded queue
  // holds the rest until the page reads again.
  function receive() {
    if (closed || receiving || inboxBytes >= INBOX_BYTES) return;
    receiving = true;
    inv('kl_render_recv', { id: id }).then(function (answer) {
      var ended = false;
      eachRecord(answer, function () { return !closed; }, function (kind, body) {
        if (kind === 1) {
          inbox.push(body);
          inboxBytes += MESSAGE_COST + body.length;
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
