// The byte transports of live sessions and render nodes: batching, ordering,
// records, and how they end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShellPage, plain, recordList, records, settle } from './bridge-harness.mjs';

// A shell whose answers to the held commands the test gives by hand; every
// other command answers null at once.
function heldShell(held, flags = { suite: true, live: true }, nodeTimers = false) {
  const pending = [];
  const page = openShellPage({
    flags,
    nodeTimers,
    answer: (name, payload, headers) => {
      if (!held.includes(name)) return null;
      return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
    }
  });
  page.next = async (name) => {
    await settle();
    const at = pending.findIndex((p) => p.name === name);
    assert.ok(at >= 0, `${name} is waiting`);
    return pending.splice(at, 1)[0];
  };
  page.waiting = (name) => pending.filter((p) => p.name === name).length;
  return page;
}

function batchOf(...messages) {
  const out = [];
  for (const m of messages) out.push(0, 0, 0, m.length, ...m);
  return out;
}

function liveHandlers() {
  const seen = [];
  return {
    seen,
    handlers: {
      open: () => seen.push(['open']),
      message: (m) => seen.push(['message', plain(m)]),
      close: (reason, code) => seen.push(['close', reason, code])
    }
  };
}

test('a live transport opens with its kind, address, app and schema', async () => {
  const cases = [
    [['join', { url: 'ws://10.0.0.2:4000/live' }], { kind: 'join', url: 'ws://10.0.0.2:4000/live', app: '', schema: null }],
    [['local', { app: 'korvelin', schema: '2' }], { kind: 'local', url: '', app: 'korvelin', schema: 2 }],
    [['local'], { kind: 'local', url: '', app: '', schema: null }]
  ];
  for (const [[kind, options], args] of cases) {
    const page = heldShell(['kl_live_open']);
    page.kd.live.transport(kind, options)({});
    await settle();
    assert.deepStrictEqual(page.calls, [{ name: 'kl_live_open', headers: {}, args: { args } }]);
  }
});

test('messages sent before the open answers go out as one batch, in order', async () => {
  const page = heldShell(['kl_live_open', 'kl_live_recv', 'kl_live_send']);
  const t = page.kd.live.transport('local', {})({});
  t.send(new Uint8Array([1]));
  t.send(new Uint8Array([2, 3]).buffer);
  t.send(new Uint8Array(0));
  assert.equal(t.connecting, true);
  (await page.next('kl_live_open')).resolve(41);
  await settle();
  assert.deepStrictEqual(page.shell.named('kl_live_send'), [{
    name: 'kl_live_send', headers: { 'x-kl-live': '41' }, body: batchOf([1], [2, 3], [])
  }]);
  assert.deepStrictEqual(page.shell.named('kl_live_recv'), [{ name: 'kl_live_recv', headers: {}, args: { id: 41 } }]);
});

test('messages sent while a send is under way wait for the next batch', async () => {
  const page = heldShell(['kl_live_open', 'kl_live_recv', 'kl_live_send']);
  const t = page.kd.live.transport('local', {})({});
  (await page.next('kl_live_open')).resolve(5);
  t.send(new Uint8Array([1]));
  await settle();
  t.send(new Uint8Array([2]));
  t.send(new Uint8Array([3]));
  await settle();
  assert.equal(page.waiting('kl_live_send'), 1);
  (await page.next('kl_live_send')).reject('closed: no such connection');
  await settle();
  assert.deepStrictEqual(page.shell.named('kl_live_send').map((c) => c.body), [batchOf([1]), batchOf([2], [3])]);
});

test('records reach the handlers in order, and a close record ends the transport there', async () => {
  const page = heldShell(['kl_live_open', 'kl_live_recv']);
  const { seen, handlers } = liveHandlers();
  const t = page.kd.live.transport('join', { url: 'ws://10.0.0.2:4000/live' })(handlers);
  (await page.next('kl_live_open')).resolve(6);
  (await page.next('kl_live_recv')).resolve(records([0], [1, [9, 8]]));
  await settle();
  assert.equal(t.connecting, false);
  (await page.next('kl_live_recv')).resolve(records([1, [7]], [2, '{"code":1006,"reason":"closed"}'], [1, [6]]));
  await settle();
  assert.deepStrictEqual(seen, [['open'], ['message', { bytes: [9, 8] }], ['message', { bytes: [7] }], ['close', 'closed', 1006]]);
  assert.deepStrictEqual(page.shell.named('kl_live_close'), [{ name: 'kl_live_close', headers: {}, args: { id: 6 } }]);
  assert.equal(page.waiting('kl_live_recv'), 0);
  t.send(new Uint8Array([1]));
  t.close();
  await settle();
  assert.deepStrictEqual([page.shell.named('kl_live_send'), page.shell.named('kl_live_close').length], [[], 1]);
});

test('an unreadable close record ends with an empty reason and code 0', async () => {
  const page = heldShell(['kl_live_open', 'kl_live_recv']);
  const { seen, handlers } = liveHandlers();
  page.kd.live.transport('local')(handlers);
  (await page.next('kl_live_open')).resolve(1);
  (await page.next('kl_live_recv')).resolve(records([2, '{oops']));
  await settle();
  assert.deepStrictEqual(seen, [['close', '', 0]]);
});

test('a transport the page closes before the open answers is closed at once and never heard of', async () => {
  const page = heldShell(['kl_live_open', 'kl_live_recv']);
  const { seen, handlers } = liveHandlers();
  const t = page.kd.live.transport('local')(handlers);
  t.send(new Uint8Array([1]));
  t.close();
  assert.equal(t.connecting, false);
  (await page.next('kl_live_open')).resolve(9);
  await settle();
  assert.deepStrictEqual(page.calls.map((c) => [c.name, c.args]), [['kl_live_open', page.calls[0].args], ['kl_live_close', { id: 9 }]]);
  assert.deepStrictEqual(seen, []);
});

test('a refused open and a failed receive end the transport for the page', async () => {
  const refused = heldShell(['kl_live_open']);
  const a = liveHandlers();
  refused.kd.live.transport('local')(a.handlers);
  (await refused.next('kl_live_open')).reject('busy: this window already has a session');
  await settle();
  assert.deepStrictEqual(a.seen, [['close', 'busy: this window already has a session', 0]]);
  assert.deepStrictEqual(refused.shell.named('kl_live_close'), []);

  const lost = heldShell(['kl_live_open', 'kl_live_recv']);
  const b = liveHandlers();
  lost.kd.live.transport('local')(b.handlers);
  (await lost.next('kl_live_open')).resolve(3);
  (await lost.next('kl_live_recv')).reject('Command kl_live_recv not found');
  await settle();
  assert.deepStrictEqual(b.seen, [['close', 'gone', 0]]);
  assert.deepStrictEqual(lost.shell.named('kl_live_close').map((c) => c.args), [{ id: 3 }]);
});

test('handlers are called as methods of their owner, and what they throw stays with them', async () => {
  const page = heldShell(['kl_live_open', 'kl_live_recv']);
  const handlers = {
    got: [],
    open() { this.got.push('open'); throw new Error('page bug'); },
    message(m) { this.got.push(m.length); }
  };
  page.kd.live.transport('local')(handlers);
  (await page.next('kl_live_open')).resolve(2);
  (await page.next('kl_live_recv')).resolve(records([0], [1, [1, 2]]));
  await settle();
  assert.deepStrictEqual(handlers.got, ['open', 2]);
  assert.equal(page.waiting('kl_live_recv'), 1);

  const render = heldShell(['kl_render_connect', 'kl_render_recv']);
  const connecting = render.kd.renderNodes.connect({ host: '10.0.0.3', port: 1 });
  (await render.next('kl_render_connect')).resolve(4);
  const t = await connecting;
  let self = null;
  t.onmessage = function () { self = this; };
  (await render.next('kl_render_recv')).resolve(records([1, [1]]));
  await settle();
  assert.equal(self, t);
});

test('a transport sends only bytes', async () => {
  const page = heldShell(['kl_live_open']);
  const t = page.kd.live.transport('local')({});
  assert.throws(() => t.send([1, 2]), { message: 'writeFile needs bytes (Uint8Array)' });
});

// ---- Render nodes ----------------------------------------------------------------

async function renderPair() {
  const page = heldShell(['kl_render_connect', 'kl_render_recv', 'kl_render_send']);
  const connecting = page.kd.renderNodes.connect({ host: '10.0.0.3', port: '8080' });
  (await page.next('kl_render_connect')).resolve(21);
  const t = await connecting;
  return { page, t };
}

test('connect sends the host and the port as a number', async () => {
  const cases = [
    [{ host: '10.0.0.3', port: '8080' }, { host: '10.0.0.3', port: 8080 }],
    [{ host: 'node.local' }, { host: 'node.local', port: 0 }],
    [undefined, { host: '', port: 0 }]
  ];
  for (const [given, args] of cases) {
    const page = openShellPage({ flags: { suite: true, live: true }, answer: () => { throw 'error: bad port'; } });
    await assert.rejects(page.kd.renderNodes.connect(given), (e) => e.code === 'error');
    assert.deepStrictEqual(page.calls, [{ name: 'kl_render_connect', headers: {}, args: { args } }]);
  }
});

test('render messages wait for onmessage, and onclose fires once after them', async () => {
  const { page, t } = await renderPair();
  (await page.next('kl_render_recv')).resolve(records([0], [1, [1]], [1, [2]]));
  await settle();
  (await page.next('kl_render_recv')).resolve(records([1, [3]], [2, '{"code":0,"reason":"gone"}'], [1, [4]]));
  await settle();
  const seen = [];
  t.onclose = () => seen.push('close');
  assert.deepStrictEqual(seen, []);
  t.onmessage = (m) => seen.push(plain(m));
  t.onclose = () => seen.push('close again');
  assert.deepStrictEqual(seen, [{ bytes: [1] }, { bytes: [2] }, { bytes: [3] }, 'close']);
  assert.deepStrictEqual(page.shell.named('kl_render_close').map((c) => c.args), [{ id: 21 }]);
  assert.equal(page.waiting('kl_render_recv'), 0);
});

test('a page that does not read stops the receiving at 16 MiB waiting, until it reads again', async () => {
  const MIB = 1024 * 1024;
  // Each waiting message weighs its bytes and 128 more, whatever its size.
  const COST = 128;
  const BOUND = 16 * MIB;
  const ones = Math.ceil(BOUND / (1 + COST));
  const cases = [
    // [sizes of the waiting messages, still receiving, why]
    [[BOUND - COST - 1], true, 'one byte under the bound'],
    [[BOUND - COST], false, 'at the bound'],
    [[8 * MIB - COST, 8 * MIB - COST], false, 'at the bound in two messages'],
    [Array(BOUND / COST - 1).fill(0), true, 'empty messages, one short of the bound'],
    [Array(BOUND / COST).fill(0), false, 'empty messages, at the bound'],
    [Array(ones - 1).fill(1), true, '1-byte messages, one short of the bound'],
    [Array(ones).fill(1), false, '1-byte messages, one past the bound'],
    [Array(15).fill(MIB).concat(Array((MIB - 15 * COST) / COST - 1).fill(0)), true, 'a mix, one empty message short'],
    [Array(15).fill(MIB).concat(Array((MIB - 15 * COST) / COST).fill(0)), false, 'a mix, at the bound'],
  ];
  for (const [sizes, receiving, why] of cases) {
    const { page, t } = await renderPair();
    (await page.next('kl_render_recv')).resolve(recordList(sizes.map((n) => [1, new Uint8Array(n)])));
    await settle();
    assert.equal(page.waiting('kl_render_recv'), receiving ? 1 : 0, why);
    let read = 0;
    t.onmessage = () => { read++; };
    assert.equal(read, sizes.length, why);
    await settle();
    assert.equal(page.waiting('kl_render_recv'), 1, why);
  }
});

test('render sends go one at a time, in order, and stop with the transport', async () => {
  const { page, t } = await renderPair();
  t.send(new Uint8Array([1]));
  t.send(new Uint8Array([2]));
  await settle();
  assert.deepStrictEqual(page.shell.named('kl_render_send'), [{ name: 'kl_render_send', headers: { 'x-kl-render': '21' }, body: [1] }]);
  (await page.next('kl_render_send')).resolve(null);
  await settle();
  assert.deepStrictEqual(page.shell.named('kl_render_send').map((c) => c.body), [[1], [2]]);
  t.close();
  t.close();
  t.send(new Uint8Array([3]));
  await settle();
  assert.deepStrictEqual(page.shell.named('kl_render_close').length, 1);
  assert.deepStrictEqual(page.shell.named('kl_render_send').map((c) => c.body), [[1], [2]]);
});

test('a failed render send ends the transport', async () => {
  const { page, t } = await renderPair();
  let closed = 0;
  t.onclose = () => { closed++; };
  t.send(new Uint8Array([1]));
  (await page.next('kl_render_send')).reject('closed: no such connection');
  await settle();
  assert.equal(closed, 1);
});

test('accepted transports wait for the first onConnection, later ones go to every callback', async () => {
  const page = heldShell(['kl_render_accept', 'kl_render_recv']);
  const nodes = page.kd.renderNodes;
  await nodes.advertise('ab');
  assert.deepStrictEqual(page.calls[0], { name: 'kl_render_advertise', headers: {}, args: { args: { tag: 'ab' } } });
  (await page.next('kl_render_accept')).resolve(1);
  (await page.next('kl_render_accept')).resolve(2);
  await settle();
  const a = [];
  const b = [];
  nodes.onConnection((t) => a.push(t));
  const stopB = nodes.onConnection((t) => b.push(t));
  assert.deepStrictEqual([a.length, b.length], [2, 0]);
  (await page.next('kl_render_accept')).resolve(3);
  await settle();
  stopB();
  (await page.next('kl_render_accept')).resolve(4);
  await settle();
  assert.deepStrictEqual([a.length, b.length], [4, 1]);
  (await page.next('kl_render_accept')).resolve(null);
  await settle();
  assert.equal(page.waiting('kl_render_accept'), 0);
  assert.equal(typeof nodes.onConnection('not a function'), 'function');
});

test('a second advertise is refused by the shell and the accept loop runs once', async () => {
  let advertised = false;
  const accepts = [];
  const page = openShellPage({
    flags: { suite: true, live: true },
    answer: (name) => {
      if (name === 'kl_render_advertise') {
        if (advertised) throw 'busy: this computer is already a render node';
        advertised = true;
        return null;
      }
      if (name === 'kl_render_accept') return new Promise((resolve) => accepts.push(resolve));
      return null;
    }
  });
  await page.kd.renderNodes.advertise('ab');
  await assert.rejects(page.kd.renderNodes.advertise('ab'), (e) => e.code === 'busy');
  await settle();
  assert.equal(accepts.length, 1);
});

test('node watchers hear of changed lists only, and the last one leaving stops the polling', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  let list = [{ tag: 'ab', name: 'n1', host: '10.0.0.3', port: 1 }];
  const page = openShellPage({ flags: { suite: true, live: true }, nodeTimers: true, answer: (name) => (name === 'kl_render_browse' ? list : null) });
  const nodes = page.kd.renderNodes;
  const a = [];
  const b = [];
  const stopA = nodes.onNodes((l) => a.push(plain(l)));
  await settle();
  const stopB = nodes.onNodes((l) => b.push(plain(l)));
  await settle();
  assert.deepStrictEqual([a.length, b.length], [1, 0]);
  t.mock.timers.tick(5000);
  await settle();
  assert.deepStrictEqual([a.length, b.length], [1, 0]);
  list = [];
  t.mock.timers.tick(5000);
  await settle();
  assert.deepStrictEqual([a, b], [[[{ tag: 'ab', name: 'n1', host: '10.0.0.3', port: 1 }], []], [[]]]);
  stopA();
  stopB();
  const browsed = page.shell.named('kl_render_browse').length;
  t.mock.timers.tick(20000);
  await settle();
  assert.equal(page.shell.named('kl_render_browse').length, browsed);
  const c = [];
  nodes.onNodes((l) => c.push(plain(l)));
  await settle();
  assert.deepStrictEqual(c, [[]]);
  assert.deepStrictEqual(page.shell.named('kl_render_browse')[0].args, { args: { ms: 1500 } });
});

test('a failed poll tells the watchers that the list became empty', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  let fail = false;
  const page = openShellPage({
    flags: { suite: true, live: true },
    nodeTimers: true,
    answer: (name) => {
      if (fail) throw 'off: not the suite';
      return [{ tag: 'ab' }];
    }
  });
  const seen = [];
  page.kd.renderNodes.onNodes((l) => seen.push(plain(l)));
  await settle();
  fail = true;
  t.mock.timers.tick(5000);
  await settle();
  assert.deepStrictEqual(seen, [[{ tag: 'ab' }], []]);
});

