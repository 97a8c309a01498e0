// The page callbacks through which the shell calls into a page, and the listeners
// they hand their items to. Items that come before their listener wait, oldest first.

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
