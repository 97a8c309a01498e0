// The web-process extension's bootstrap (src/webext/bootstrap.js) in jsdom, run the way
// the extension runs it: the script's value called with a stand-in for the native send.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { openShellPage, byteList, plain } from './bridge-harness.mjs';

const bootstrapSource = readFileSync(new URL('../../src/webext/bootstrap.js', import.meta.url), 'utf8');

// Each send is recorded as [id, name, kind, body, headers]; `send` may throw, as the
// native one does for a body it refuses.
function boot(w, send = () => {}) {
  const sent = [];
  const settle = w.eval(bootstrapSource)((...args) => {
    sent.push(args);
    send(...args);
  });
  return { sent, settle };
}

function bootPage(send) {
  const { window: w } = new JSDOM('<!doctype html><html><body></body></html>', {
    url: 'korvelin://localhost/index.html', runScripts: 'outside-only'
  });
  return { w, ...boot(w, send), invoke: w.__klTakeEntry() };
}

// A body as sent: a text, or the bytes with the kind of object that carries them.
function bodyOf(body) {
  if (typeof body === 'string') return body;
  return [Object.prototype.toString.call(body), byteList(body)];
}

async function outcome(promise) {
  return promise.then((v) => ['resolved', v], (e) => ['rejected', e]);
}

test('the entry is handed out once and leaves no trace in the page', () => {
  const { window: w } = new JSDOM('', { runScripts: 'outside-only' });
  boot(w);
  const d = Object.getOwnPropertyDescriptor(w, '__klTakeEntry');
  assert.deepStrictEqual([d.enumerable, d.configurable, d.writable], [false, true, false]);
  const take = w.__klTakeEntry;
  assert.equal(typeof take(), 'function');
  assert.equal('__klTakeEntry' in w, false);
  assert.equal(take(), undefined);
});

test('a call goes out as JSON text or as bytes, with its headers as texts', () => {
  const cases = [
    ['named arguments', () => ({ path: '/a', n: 1 }), undefined, [0, '{"path":"/a","n":1}', '{}']],
    ['no arguments', () => undefined, null, [0, 'null', '{}']],
    ['null', () => null, undefined, [0, 'null', '{}']],
    ['a value JSON cannot hold', () => () => 1, undefined, [0, 'null', '{}']],
    ['an array buffer', (w) => new w.Uint8Array([1, 2, 3]).buffer, undefined, [1, ['[object ArrayBuffer]', [1, 2, 3]], '{}']],
    ['part of a buffer', (w) => new w.Uint8Array([9, 1, 2, 9]).subarray(1, 3), undefined, [1, ['[object Uint8Array]', [1, 2]], '{}']],
    ['a data view', (w) => new w.DataView(new w.Uint8Array([9, 4, 5]).buffer, 1), undefined, [1, ['[object Uint8Array]', [4, 5]], '{}']],
    ['headers', () => ({}), { 'x-kl-path': '%2Fa', 'x-kl-n': 5, 'x-kl-on': true }, [0, '{}', '{"x-kl-path":"%2Fa","x-kl-n":"5","x-kl-on":"true"}']]
  ];
  for (const [what, payload, headers, [kind, body, head]] of cases) {
    const { w, sent, invoke } = bootPage();
    const given = payload(w);
    invoke('kl_test', given, headers);
    assert.deepStrictEqual(sent.map(([id, name, k, b, h]) => [id, name, k, bodyOf(b), h]), [[1, 'kl_test', kind, body, head]], what);
    // Bytes are handed over as they lie, never copied.
    if (kind === 1) assert.equal(given.buffer ?? given, sent[0][3].buffer ?? sent[0][3], what);
  }
});

test('each answer settles its own call: JSON text, bytes or an error text', async () => {
  const { w, sent, settle, invoke } = bootPage();
  const bytes = new w.Uint8Array([7, 8]).buffer;
  const cases = [
    [0, '{"a":[1,2]}', ['resolved', { a: [1, 2] }]],
    [0, 'null', ['resolved', null]],
    [0, 'not json', ['rejected', 'error: the answer was not JSON']],
    [1, bytes, ['resolved', 'the bytes given']],
    [2, 'not_found: no such file', ['rejected', 'not_found: no such file']]
  ];
  const calls = cases.map(() => outcome(invoke('kl_test', {})));
  const ids = sent.map(([id]) => id);
  assert.equal(new Set(ids).size, cases.length);
  // Answers come in any order; one for a call that is not waiting is dropped.
  for (let i = cases.length - 1; i >= 0; i--) settle(ids[i], cases[i][0], cases[i][1]);
  assert.equal(settle(ids[0], 2, 'late'), undefined);
  assert.equal(settle(-1, 0, '1'), undefined);
  const got = await Promise.all(calls);
  assert.deepStrictEqual(got.map(([state, v]) => [state, v === bytes ? 'the bytes given' : plain(v)]), cases.map((c) => c[2]));
});

test('a call that cannot go out rejects with the reason as a text', async () => {
  const cases = [
    ['the native side refuses the body', () => { throw new Error('invalid: the body is too large'); }, {}, 'invalid: the body is too large'],
    ['the native side throws a text', () => { throw 'busy'; }, {}, 'busy'],
    ['the arguments are not JSON', () => {}, { n: 1n }, 'Do not know how to serialize a BigInt']
  ];
  for (const [what, send, payload, reason] of cases) {
    const { invoke } = bootPage(send);
    assert.deepStrictEqual(await outcome(invoke('kl_test', payload)), ['rejected', reason], what);
  }
});

test('page scripts that replace built-ins later do not change calls or answers', async () => {
  const { w, sent, settle, invoke } = bootPage();
  w.eval(`
    JSON.stringify = () => '"replaced"';
    JSON.parse = () => 'replaced';
    Object.keys = () => [];
    ArrayBuffer.isView = () => false;
    window.String = () => 'replaced';
    window.Promise = function () { throw new Error('replaced'); };`);
  const named = invoke('kl_test', { a: 1 }, { 'x-kl-n': 2 });
  invoke('kl_bytes', new w.Uint8Array([3]));
  assert.deepStrictEqual(sent.map(([id, name, k, b, h]) => [id, name, k, bodyOf(b), h]),
    [[1, 'kl_test', 0, '{"a":1}', '{"x-kl-n":"2"}'], [2, 'kl_bytes', 1, ['[object Uint8Array]', [3]], '{}']]);
  settle(1, 0, '{"ok":true}');
  assert.deepStrictEqual(plain(await named), { ok: true });
});

test('the bridge takes its entry from the bootstrap and calls the shell through it', async () => {
  let booted = null;
  // The harness's own stand-in entry is left out: the bootstrap hands over the real one.
  const { w, kd } = openShellPage({ entry: false, before: (page) => { booted = boot(page); } });
  const { sent, settle } = booted;
  assert.equal('__klTakeEntry' in w, false);
  const write = outcome(kd.writeFile('/home/ann/a b.txt', new w.Uint8Array([104, 105])));
  const stat = outcome(kd.stat('/nope'));
  assert.deepStrictEqual(sent.map(([id, name, k, b, h]) => [id, name, k, bodyOf(b), h]), [
    [1, 'kl_write_file', 1, ['[object Uint8Array]', [104, 105]], '{"x-kl-path":"%2Fhome%2Fann%2Fa%20b.txt"}'],
    [2, 'kl_stat', 0, '{"path":"/nope"}', '{}']
  ]);
  settle(1, 0, 'null');
  settle(2, 2, 'not_found: no such file');
  assert.deepStrictEqual(await write, ['resolved', undefined]);
  const [state, e] = await stat;
  assert.deepStrictEqual([state, e.code, e.message], ['rejected', 'not_found', 'not_found: no such file']);
});

// With the native sendMany as well, as the extension runs it: each native call recorded in
// order, as ['many', calls] or ['one', id, name, kind, body, headers].
function bootBatched() {
  const { window: w } = new JSDOM('<!doctype html><html><body></body></html>', {
    url: 'korvelin://localhost/index.html', runScripts: 'outside-only'
  });
  const out = [];
  const settle = w.eval(bootstrapSource)((...args) => out.push(['one', ...args]), (calls) => out.push(['many', calls]));
  return { w, out, settle, invoke: w.__klTakeEntry() };
}

const US = '\x1f', RS = '\x1e';

test('calls with JSON arguments leave together after the microtasks, in the order they were made', async () => {
  const { w, out, invoke } = bootBatched();
  invoke('kl_a', { a: 1 });
  invoke('kl_b', null, { 'x-kl-n': 2 });
  assert.deepStrictEqual(out, []);
  await null;
  assert.deepStrictEqual(out, [['many', `1${US}kl_a${US}{"a":1}${US}{}${RS}2${US}kl_b${US}null${US}{"x-kl-n":"2"}${RS}`]]);
  // Any other call first sends those waiting: bytes, and names JSON would not write as they
  // are (a quote, a backslash, a control character such as the separators, a lone surrogate).
  out.length = 0;
  const names = ['kl_"q', 'kl_\\b', `kl_${RS}`, 'kl_\u0000', 'kl_\ud800'];
  invoke('kl_c', {});
  invoke('kl_bytes', new w.Uint8Array([5]));
  for (const name of names) {
    invoke('kl_d', { n: 1 });
    invoke(name, {});
  }
  invoke('kl_e', 'ü\u2028');
  await null;
  assert.deepStrictEqual(out.map(([how, ...rest]) => how === 'many' ? [how, rest[0]] : [how, rest[0], rest[1], rest[2]]), [
    ['many', `3${US}kl_c${US}{}${US}{}${RS}`],
    ['one', 4, 'kl_bytes', 1],
    ...names.flatMap((name, i) => [['many', `${5 + 2 * i}${US}kl_d${US}{"n":1}${US}{}${RS}`], ['one', 6 + 2 * i, name, 0]]),
    ['many', `15${US}kl_e${US}"ü\u2028"${US}{}${RS}`]
  ]);
});

test('many answers at once settle their calls in order, each once, with its own answer', async () => {
  const { out, settle, invoke } = bootBatched();
  const order = [];
  const calls = [1, 2, 3, 4, 5].map((n) => invoke('kl_test', { n }).then(
    (v) => { order.push(n); return ['resolved', v]; }, (e) => { order.push(n); return ['rejected', e]; }));
  await null;
  assert.equal(out.length, 1);
  const answers = [[2, 0, '{"b":2}'], [1, 3, 'not_found: gone'], [9, 0, '1'], [4, 0, 'not json'], [3, 0, 'null'],
    [2, 0, '{"again":true}'], [5, 3, `an error ü\u2028`]];
  assert.equal(settle(answers.map(([id, kind, text]) => `${id}${US}${kind}${US}${text}${RS}`).join('')), undefined);
  // A call answered already is not settled again, whichever way the answer comes.
  settle(1, 0, '{"late":true}');
  assert.deepStrictEqual((await Promise.all(calls)).map(([state, v]) => [state, plain(v)]), [
    ['rejected', 'not_found: gone'], ['resolved', { b: 2 }], ['resolved', null],
    ['rejected', 'error: the answer was not JSON'], ['rejected', 'an error ü\u2028']
  ]);
  assert.deepStrictEqual(order, [2, 1, 4, 3, 5]);
});
