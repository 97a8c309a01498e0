// The account: sign-in with the website, the cloud requests the shell signs on the
// page's behalf (the token never reaches the page), and the update checks.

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
