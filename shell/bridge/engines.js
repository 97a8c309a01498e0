// Engines: outside programs run on job packages, "Open in" viewers, add-on engines
// and the hand-off to a printer vendor's connector.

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
