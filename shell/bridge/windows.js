// The suite's windows as the hub sees them, and the pop-ups to bring back.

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
