// Local devices and machines: printers, network scanners, HID and MIDI devices,
// printer hosts, MTConnect agents, device sockets and the Modbus TCP client and hub.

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
  // `host`, when given, is the machine's "host:port" as its URLs write it: the key goes there
  // and nowhere else. Without it the key is kept for the host of its first request.
  keySet: function (id, key, host) {
    var args = { id: text(id), key: text(key) };
    if (host != null) args.host = text(host);
    return call('kl_machine_key_set', args);
  },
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
