// AI integration: the model-context server's requests to the hub, the AI tools'
// settings files, and the person's own AI providers.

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
