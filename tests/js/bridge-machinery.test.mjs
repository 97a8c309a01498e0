// The bridge's shared machinery: error codes, bytes, counts, cloud requests, the
// queues of the page callbacks and the control listener's replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShellPage, plain, framedReply, settle } from './bridge-harness.mjs';

test('a failed call rejects with an Error whose code comes from the text', async () => {
  const cases = [
    ['not_allowed: the app can reach only files you opened or saved, or folders you chose', 'not_allowed'],
    ['permission_denied: no', 'permission_denied'],
    ['missing path', 'error'],
    ['Command kl_stat not found', 'error'],
    ['invalid args `path` for command `kl_stat`: command kl_stat missing required key path', 'error'],
    ['Not_allowed: capital', 'error'],
    ['not-allowed: dash', 'error'],
    ['gone:no blank', 'error'],
    ['off: not the suite', 'off'],
    ['', 'error']
  ];
  for (const [text, code] of cases) {
    const page = openShellPage({ answer: () => { throw text; } });
    await assert.rejects(page.kd.stat('/a'), (e) => {
      assert.ok(e instanceof page.w.Error, text);
      assert.equal(e.message, text);
      assert.equal(e.code, code, text);
      return true;
    });
  }
});

test('a failure that is not a text takes its message, else its text form', async () => {
  const cases = [
    [{ message: 'busy: try later' }, 'busy: try later', 'busy'],
    [{ message: '' }, '[object Object]', 'error'],
    [42, '42', 'error']
  ];
  for (const [value, message, code] of cases) {
    const page = openShellPage({ answer: () => { throw value; } });
    await assert.rejects(page.kd.info(), (e) => e.message === message && e.code === code);
  }
});

test('operations that need bytes refuse anything else before calling the shell', async () => {
  const notBytes = [[1, 2, 3], 'abc', null, undefined, { length: 2, 0: 1, 1: 2 }];
  const ops = {
    writeFile: (k, d) => k.writeFile('/a', d),
    createFileExclusive: (k, d) => k.createFileExclusive('/a', d),
    'live.startFrom': (k, d) => k.live.startFrom(d),
    'engines.start': (k, d) => k.engines.start('prusaslicer', d),
    'engines.bambuConnect': (k, d) => k.engines.bambuConnect(d),
    'printers.print': (k, d) => k.printers.print(d, {})
  };
  for (const [name, op] of Object.entries(ops)) {
    for (const data of notBytes) {
      const page = openShellPage({ flags: { suite: true } });
      assert.throws(() => op(page.kd, data), (e) => e instanceof page.w.TypeError && e.message === 'writeFile needs bytes (Uint8Array)',
        `${name} with ${JSON.stringify(data)}`);
      await settle(1);
      assert.deepStrictEqual(page.calls, [], name);
    }
  }
});

test('sync.state sends whole counts held between 0 and 1,000,000', async () => {
  const cases = [
    [{ state: 'syncing', waiting: 2.7, problems: 1 }, { state: 'syncing', waiting: 2, problems: 1 }],
    [{ waiting: -5, problems: '3' }, { state: 'off', waiting: 0, problems: 3 }],
    [{ state: 'error', waiting: 5000000, problems: 'many' }, { state: 'error', waiting: 1000000, problems: 0 }],
    [{ waiting: Infinity, problems: -Infinity }, { state: 'off', waiting: 1000000, problems: 0 }],
    [undefined, { state: 'off', waiting: 0, problems: 0 }]
  ];
  for (const [given, sent] of cases) {
    const page = openShellPage({ answer: () => true });
    assert.equal(await page.kd.sync.state(given), true);
    assert.deepStrictEqual(page.calls, [{ name: 'kl_sync_badge', headers: {}, args: sent }], JSON.stringify(given));
  }
});

test('cloud.request sends its body with the content type its kind calls for', async () => {
  const utf8 = (t) => Array.from(Buffer.from(t));
  const cases = [
    ['no body', {}, 'GET', [], 'application/octet-stream'],
    ['null body with a type', { body: null, contentType: 'image/png' }, 'GET', [], 'image/png'],
    ['text', { method: 'put', body: 'héllo' }, 'PUT', utf8('héllo'), 'text/plain; charset=utf-8'],
    ['text with a type', { method: 'post', body: '<a/>', contentType: 'text/xml' }, 'POST', utf8('<a/>'), 'text/xml'],
    ['bytes', { method: 'POST', body: new Uint8Array([1, 2]) }, 'POST', [1, 2], 'application/octet-stream'],
    ['an array buffer with a type', { method: 'POST', body: new Uint8Array([3]).buffer, contentType: 'model/gltf-binary' }, 'POST', [3], 'model/gltf-binary'],
    ['an object named as text', { method: 'POST', body: { a: 'ü' }, contentType: 'text/plain' }, 'POST', utf8('{"a":"ü"}'), 'application/json'],
    ['a list', { method: 'POST', body: [1, 2] }, 'POST', utf8('[1,2]'), 'application/json'],
    ['a number', { method: 'POST', body: 0 }, 'POST', utf8('0'), 'application/json']
  ];
  for (const [label, o, method, body, type] of cases) {
    const page = openShellPage({ answer: () => framedReply(200, {}, '') });
    await page.kd.cloud.request({ path: '/api/v1/projects?x=1', ...o });
    assert.deepStrictEqual(page.calls, [{
      name: 'kl_cloud_request',
      headers: { 'x-kl-method': method, 'x-kl-path': '/api/v1/projects?x=1', 'x-kl-content-type': type },
      body
    }], label);
  }
});

test('cloud.request reads the framed reply, and json() parses the body on each call', async () => {
  const page = openShellPage({ answer: () => framedReply(201, { 'content-type': 'application/json', etag: '"1"' }, '{"id":"p1","n":[1]}') });
  const r = await page.kd.cloud.request({ method: 'POST', path: '/api/v1/projects', body: {} });
  assert.equal(r.status, 201);
  assert.deepStrictEqual(plain(r.headers), { 'content-type': 'application/json', etag: '"1"' });
  assert.deepStrictEqual(plain(r.body), { bytes: Array.from(Buffer.from('{"id":"p1","n":[1]}')) });
  const first = r.json();
  first.n.push(2);
  assert.deepStrictEqual(plain(r.json()), { id: 'p1', n: [1] });
});

test('cloud.request without a path sends an empty path and rejects with the shell error', async () => {
  const page = openShellPage({ answer: () => { throw 'not_allowed: that website path is not on the list'; } });
  await assert.rejects(page.kd.cloud.request(), (e) => e.code === 'not_allowed');
  assert.equal(page.calls[0].headers['x-kl-path'], '');
});

test('live.signIn asks for an assertion and keeps a picture of 1 to 16,384 bytes', async () => {
  const cases = [
    ['with a picture', 200, { data: { assertion: 'a1', picture_sha256: 'ff' } }, [200, 10], { assertion: 'a1', picture: { bytes: Array(10).fill(7) } }],
    ['picture too large', 200, { data: { assertion: 'a1', picture_sha256: 'ff' } }, [200, 16385], { assertion: 'a1', picture: null }],
    ['empty picture', 200, { assertion: 'a2', picture_sha256: 'ff' }, [200, 0], { assertion: 'a2', picture: null }],
    ['picture refused', 200, { assertion: 'a2', picture_sha256: 'ff' }, [404, 3], { assertion: 'a2', picture: null }],
    ['no picture named', 200, { data: { assertion: 'a3' } }, null, { assertion: 'a3', picture: null }],
    ['signed out', 401, { error: 'no' }, null, null],
    ['no assertion', 200, { data: { other: 1 } }, null, null]
  ];
  for (const [label, status, answer, picture, expected] of cases) {
    const page = openShellPage({
      flags: { suite: true },
      answer: (name, payload, headers) => {
        if (headers['x-kl-path'] === '/api/v1/live/assertion') return framedReply(status, {}, JSON.stringify(answer));
        return framedReply(picture[0], {}, Buffer.alloc(picture[1], 7));
      }
    });
    assert.deepStrictEqual(plain(await page.kd.live.signIn('korvelin:room1')), expected, label);
    assert.deepStrictEqual(page.calls[0], {
      name: 'kl_cloud_request',
      headers: { 'x-kl-method': 'POST', 'x-kl-path': '/api/v1/live/assertion', 'x-kl-content-type': 'application/json' },
      body: Array.from(Buffer.from('{"aud":"korvelin:room1"}'))
    }, label);
    if (picture) {
      assert.deepStrictEqual(page.calls[1].headers, { 'x-kl-method': 'GET', 'x-kl-path': '/api/v1/me/avatar?size=64', 'x-kl-content-type': 'application/octet-stream' });
    }
  }
});

test('live.signIn resolves null when the request cannot be made', async () => {
  const page = openShellPage({ flags: { suite: true }, answer: () => { throw 'offline: no network'; } });
  assert.equal(await page.kd.live.signIn('a'), null);
});

test('file lists that arrive before the listener are handed over oldest first, never twice', async () => {
  const page = openShellPage();
  const { w, kd } = page;
  w.__klDesktopOpen(['/a']);
  w.__klDesktopOpen([]);
  w.__klDesktopOpen('not a list');
  w.__klDesktopOpen(['/b', '/c']);
  const first = [];
  kd.onOpenFiles((paths) => first.push(plain(paths)));
  assert.deepStrictEqual(first, [['/a'], ['/b', '/c']]);
  const second = [];
  kd.onOpenFiles((paths) => second.push(plain(paths)));
  assert.deepStrictEqual(second, []);
  w.__klDesktopOpen(['/d']);
  assert.deepStrictEqual(second, [['/d']]);
  kd.onOpenFiles(null);
  w.__klDesktopOpen(['/e']);
  const third = [];
  kd.onOpenFiles((paths) => third.push(plain(paths)));
  assert.deepStrictEqual([first.length, second, third], [2, [['/d']], [['/e']]]);
});

test('the listener gets a copy of the list the shell handed over', () => {
  const { w, kd } = openShellPage();
  const given = ['/a'];
  let got = null;
  kd.onOpenFiles((paths) => { got = paths; });
  w.__klDesktopOpen(given);
  assert.notEqual(got, given);
  assert.deepStrictEqual(plain(got), ['/a']);
});

test('links and app slugs wait one by one, as texts, and go over once', () => {
  const queues = [
    ['__klDesktopLink', (kd, cb) => kd.links.onOpen(cb)],
    ['__klDesktopApp', (kd, cb) => kd.windows.onLaunchApp(cb)]
  ];
  for (const [callback, listen] of queues) {
    const { w, kd } = openShellPage({ flags: { suite: true } });
    w[callback](['klstudio://join/1', 2]);
    w[callback]([]);
    w[callback](['klstudio://join/3']);
    const got = [];
    listen(kd, (item) => got.push(item));
    listen(kd, (item) => got.push(`again ${item}`));
    w[callback](['x']);
    assert.deepStrictEqual(got, ['klstudio://join/1', '2', 'klstudio://join/3', 'again x'], callback);
  }
});

test('window events and sign-in status go to their listener or are dropped', () => {
  const { w, kd } = openShellPage({ flags: { suite: true } });
  w.__klDesktopWindows({ type: 'opened', id: 'app-korvelin-1' });
  w.__klDesktopAccount({ signedIn: true });
  const got = [];
  kd.windows.onChange((e) => got.push(['windows', plain(e)]));
  kd.account.onChange((s) => got.push(['account', plain(s)]));
  w.__klDesktopWindows({ type: 'closed', id: 'app-korvelin-1' });
  w.__klDesktopAccount({ signedIn: false });
  kd.windows.onChange('not a function');
  w.__klDesktopWindows({ type: 'focused', id: 'main' });
  assert.deepStrictEqual(got, [
    ['windows', { type: 'closed', id: 'app-korvelin-1' }],
    ['account', { signedIn: false }]
  ]);
});

test('a control request without a listener is answered as missing at once', async () => {
  const page = openShellPage({ flags: { suite: true } });
  page.w.__klDesktopControl(7, { jsonrpc: '2.0', id: 1, method: 'tools/list' }, { id: 's1' });
  assert.deepStrictEqual(page.calls, [{ name: 'kl_control_reply', headers: {}, args: { id: 7, answer: null, missing: true } }]);
});

test('the control listener answers once through its reply function', async () => {
  const page = openShellPage({ flags: { suite: true }, answer: () => { throw 'not_allowed: only the hub'; } });
  const seen = [];
  page.kd.control.onRequest((message, session, reply) => {
    seen.push([plain(message), plain(session)]);
    reply({ jsonrpc: '2.0', id: message.id, result: {} });
    reply('second answer');
  });
  page.w.__klDesktopControl(8, { jsonrpc: '2.0', id: 2, method: 'ping' }, { id: 's1' });
  await settle();
  assert.deepStrictEqual(seen, [[{ jsonrpc: '2.0', id: 2, method: 'ping' }, { id: 's1' }]]);
  assert.deepStrictEqual(page.calls, [{ name: 'kl_control_reply', headers: {}, args: { id: 8, answer: { jsonrpc: '2.0', id: 2, result: {} } } }]);
});

test('a reply of nothing is sent as null, and a listener that answers later still answers', async () => {
  const page = openShellPage({ flags: { suite: true } });
  let later = null;
  page.kd.control.onRequest((message, session, reply) => { later = reply; });
  page.w.__klDesktopControl(9, { jsonrpc: '2.0', method: 'notifications/initialized' }, { id: 's1' });
  assert.deepStrictEqual(page.calls, []);
  later();
  assert.deepStrictEqual(page.calls, [{ name: 'kl_control_reply', headers: {}, args: { id: 9, answer: null } }]);
});

test('a control listener that throws is answered with the JSON-RPC internal error', () => {
  const cases = [
    [{ jsonrpc: '2.0', id: 5, method: 'x' }, 5],
    [{ jsonrpc: '2.0', id: 'a', method: 'x' }, 'a'],
    [{ jsonrpc: '2.0', method: 'x' }, null],
    [null, null]
  ];
  for (const [message, id] of cases) {
    const page = openShellPage({ flags: { suite: true } });
    page.kd.control.onRequest(() => { throw new Error('page bug'); });
    page.w.__klDesktopControl(10, message, { id: 's1' });
    assert.deepStrictEqual(page.calls, [{
      name: 'kl_control_reply', headers: {},
      args: { id: 10, answer: { jsonrpc: '2.0', id, error: { code: -32603, message: 'Internal error' } } }
    }], JSON.stringify(message));
  }
});

test('a listener that replied and then threw sends only its own reply', () => {
  const page = openShellPage({ flags: { suite: true } });
  page.kd.control.onRequest((m, s, reply) => { reply(1); throw new Error('after'); });
  page.w.__klDesktopControl(11, { id: 1 }, { id: 's' });
  assert.deepStrictEqual(page.calls, [{ name: 'kl_control_reply', headers: {}, args: { id: 11, answer: 1 } }]);
});
