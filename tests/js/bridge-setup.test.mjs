// The start of the bridge: the entry it takes, the facilities the page flags
// leave, and what the page can and cannot change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShellPage, bridgeSource, settle } from './bridge-harness.mjs';

const always = ['version', 'info', 'deviceName', 'startLog', 'openDialog', 'saveDialog', 'openFolderDialog', 'readFile',
  'writeFile', 'createFileExclusive', 'removeFile', 'stat', 'listDir', 'launchFiles', 'onOpenFiles', 'popups', 'sync',
  'updates', 'engines', 'printers', 'machines', 'liveNet', 'plc', 'connect', 'ask'];

// [flags, facilities beyond the ones always there, live has signIn, klStudioBridge defined]
const combos = [
  [{ account: true, suite: true, live: true }, ['account', 'cloud', 'windows', 'control', 'links', 'devices', 'renderNodes', 'scanners', 'live'], true, true],
  [{ account: false, suite: true, live: true }, ['windows', 'control', 'links', 'devices', 'renderNodes', 'scanners', 'live'], false, true],
  [{ account: true, suite: false, live: true }, ['account', 'cloud', 'scanners'], null, false],
  [{ account: false, suite: false, live: true }, ['scanners'], null, false],
  [{ account: true, suite: true, live: false }, ['account', 'cloud', 'windows', 'control', 'links', 'devices'], null, true],
  [{ account: true, suite: false, live: false }, ['account', 'cloud'], null, false],
  [{ account: true, suite: true, live: true, mobile: true }, ['account', 'cloud', 'windows', 'links', 'live'], true, false]
];

test('the page flags decide which facilities the bridge has', () => {
  for (const [flags, extra, signIn, studio] of combos) {
    const { w, kd } = openShellPage({ flags });
    const label = JSON.stringify(flags);
    const expected = [...always, ...extra];
    if (flags.mobile) {
      for (const gone of ['engines', 'printers', 'liveNet']) expected.splice(expected.indexOf(gone), 1);
    }
    assert.deepStrictEqual(Object.keys(kd).sort(), expected.sort(), label);
    assert.equal(kd.live ? 'signIn' in kd.live : null, signIn, label);
    assert.equal(w.klStudioBridge !== undefined, studio, label);
  }
});

test('a page without flags gets the plain bridge', () => {
  const { w, kd } = openShellPage({ flags: null });
  assert.deepStrictEqual(Object.keys(kd).sort(), [...always, 'account', 'cloud'].sort());
  assert.equal(w.klStudioBridge, undefined);
});

test('the bridge, its facilities and its globals cannot be replaced', () => {
  const { w, kd } = openShellPage({ flags: { suite: true, live: true } });
  for (const name of ['korvelinDesktop', 'klStudioBridge']) {
    const d = Object.getOwnPropertyDescriptor(w, name);
    assert.deepStrictEqual([d.writable, d.configurable, d.enumerable], [false, false, true], name);
    assert.ok(Object.isFrozen(d.value), name);
  }
  for (const name of ['__klDesktopOpen', '__klDesktopLink', '__klDesktopApp', '__klDesktopWindows', '__klDesktopAccount', '__klDesktopControl']) {
    const d = Object.getOwnPropertyDescriptor(w, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepStrictEqual([d.writable, d.configurable], [false, false], name);
  }
  for (const [name, value] of Object.entries(kd)) {
    if (value && typeof value === 'object') assert.ok(Object.isFrozen(value), name);
  }
  w.eval(`'use strict';
    for (const f of [() => { window.korvelinDesktop = {}; }, () => { korvelinDesktop.writeFile = null; },
                     () => { korvelinDesktop.live.transport = null; }, () => { delete window.__klDesktopOpen; }]) {
      try { f(); } catch (e) { if (!(e instanceof TypeError)) throw e; }
    }`);
  assert.equal(w.korvelinDesktop, kd);
  assert.equal(typeof kd.writeFile, 'function');
  assert.equal(typeof kd.live.transport, 'function');
  assert.equal(kd.version, 1);
});

test('the entry is taken once and leaves nothing behind in the page', () => {
  const { w } = openShellPage();
  assert.equal('__klTakeEntry' in w, false);
  const visible = Object.getOwnPropertyNames(w).filter((n) => /entry|invoke|__kl/i.test(n));
  assert.deepStrictEqual(visible.sort(), ['__klDesktopAccount', '__klDesktopApp', '__klDesktopControl', '__klDesktopLink',
    '__klDesktopOpen', '__klDesktopWindows', '__klShellFlags'].sort());
});

test('a document without the entry gets no bridge at all', () => {
  const { w } = openShellPage({ entry: false, url: 'https://example.com/frame.html' });
  assert.equal(w.korvelinDesktop, undefined);
  assert.equal(w.klStudioBridge, undefined);
  assert.equal(w.__klDesktopOpen, undefined);
});

test('an entry handed to a window that already has its bridge is consumed, and the first bridge stays', async () => {
  const page = openShellPage({ answer: () => 'first' });
  const first = page.w.korvelinDesktop;
  const second = [];
  Object.defineProperty(page.w, '__klTakeEntry', {
    configurable: true,
    value() { delete page.w.__klTakeEntry; return (name) => { second.push(name); return Promise.resolve('second'); }; }
  });
  page.w.eval(bridgeSource);
  assert.equal(page.w.korvelinDesktop, first);
  assert.equal('__klTakeEntry' in page.w, false);
  assert.equal(await page.w.korvelinDesktop.info(), 'first');
  assert.deepStrictEqual(second, []);
});

test('a second run without an entry keeps the first bridge', async () => {
  const page = openShellPage({ answer: () => 'still here' });
  const first = page.w.korvelinDesktop;
  page.w.eval(bridgeSource);
  assert.equal(page.w.korvelinDesktop, first);
  assert.equal(await first.info(), 'still here');
});

test('page scripts that replace built-ins later do not reach the entry', async () => {
  const page = openShellPage({ answer: () => ({ ok: 1 }) });
  page.w.eval(`
    window.caught = [];
    const keep = (v) => { if (typeof v === 'function') window.caught.push(v); };
    for (const [owner, name] of [[Function.prototype, 'call'], [Function.prototype, 'apply'], [Function.prototype, 'bind']]) {
      const orig = owner[name];
      owner[name] = function (...a) { keep(this); a.forEach(keep); return Reflect.apply(orig, this, a); };
    }
    const then = Promise.prototype.then;
    Promise.prototype.then = function (...a) { a.forEach(keep); return Reflect.apply(then, this, a); };
    window.Promise = function () { throw new Error('replaced'); };
  `);
  assert.deepStrictEqual(await page.w.korvelinDesktop.info().then((v) => v), { ok: 1 });
  await page.w.korvelinDesktop.stat('/a').catch(() => null);
  await settle();
  assert.ok(page.w.caught.length > 0);
  assert.equal(page.w.caught.includes(page.entry), false);
});

test('under the tablet flag byte bodies travel as base64', async () => {
  const cases = [[[], ''], [[0], 'AA=='], [[0, 1], 'AAE='], [[0xfb, 0xff, 0xbf], '+/+/'], [[104, 105, 33, 0], 'aGkhAA==']];
  for (const [data, b64] of cases) {
    const page = openShellPage({ flags: { mobile: true } });
    await page.kd.writeFile('/a', new Uint8Array(data));
    assert.deepStrictEqual(page.calls, [{ name: 'kl_write_file', headers: { 'x-kl-path': '%2Fa' }, args: { b64 } }]);
  }
});
