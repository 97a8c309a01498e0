// The small shell facilities: the program's own information, the start-up log and
// the dock badge.

function info() { return call('kl_info', {}); }
function deviceName() { return call('kl_device_name', {}).then(function (v) { return v ? String(v) : ''; }); }

var startLog = {
  mark: function (stage) { return call('kl_startlog_mark', { stage: text(stage) }); },
  summary: function () {
    return call('kl_startlog_summary', {}).then(function (t) { return JSONParse(t); }).then(undefined, function () { return null; });
  },
  text: function (previous) {
    return call('kl_startlog_text', { previous: previous === true }).then(text);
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
