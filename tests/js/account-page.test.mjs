// The sign-in page (shell/.shell/account.html) in jsdom: its render rules against an
// account facility that answers as the test says.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const shellDir = new URL('../../shell/.shell/', import.meta.url);
const html = readFileSync(new URL('account.html', shellDir), 'utf8');
const i18n = readFileSync(new URL('i18n.js', shellDir), 'utf8');
const en = readFileSync(new URL('lang/en.json', shellDir), 'utf8').replaceAll('{host}', 'korvelin.app');
const pageScript = html.slice(html.lastIndexOf('<script>') + 8, html.lastIndexOf('</script>'));
const words = JSON.parse(en);

const tick = () => new Promise((r) => setTimeout(r, 0));
// A waiting page keeps its 15-second timer: each test's windows close after it.
const open = [];
afterEach(() => { while (open.length) open.pop().close(); });

// The page with an account facility whose calls answer from `answers` (a function, or a
// rejected Error); `bridge: false` leaves the bridge out.
async function page({ status = { state: 'signed_out' }, answers = {}, bridge = true } = {}) {
  const dom = new JSDOM(html.replace(/<script[\s\S]*<\/script>/, ''), {
    url: 'https://localhost/.shell/account.html',
    runScripts: 'outside-only',
    pretendToBeVisual: true,
  });
  const w = dom.window;
  open.push(w);
  w.fetch = async (path) => ({ ok: path === '/.shell/lang/en.json', text: async () => en });
  Object.defineProperty(w.navigator, 'languages', { value: ['en'], configurable: true });
  const calls = [];
  let listener = null;
  const answer = (name, fallback) => () => {
    calls.push(name);
    const a = answers[name];
    if (a instanceof Error) return Promise.reject(a);
    return Promise.resolve(a !== undefined ? a : fallback);
  };
  if (bridge) {
    w.korvelinDesktop = {
      account: {
        status: answer('status', status),
        signIn: answer('signIn', status),
        cancel: answer('cancel', status),
        signOut: answer('signOut', status),
        openDevicePage: answer('openDevicePage', null),
        closeWindow: answer('closeWindow', undefined),
        onChange: (cb) => { listener = cb; },
      },
    };
  }
  w.eval(i18n);
  w.eval(pageScript);
  await w.klShellI18n.ready;
  for (let i = 0; i < 5; i++) await tick();
  const $ = (sel) => w.document.querySelector(sel);
  const shown = () => ['signed_out', 'waiting', 'signed_in'].filter((v) => !$('#' + v).hidden);
  const push = async (s) => { listener(s); await tick(); };
  return { w, $, shown, calls, push, click: async (action) => { $(`button[data-action="${action}"]`).click(); for (let i = 0; i < 5; i++) await tick(); } };
}

test('one view per state, none for any other', async () => {
  const cases = [
    ['signed_out', ['signed_out']],
    ['waiting', ['waiting']],
    ['signed_in', ['signed_in']],
    ['unknown', []],
    ['off', []],
  ];
  for (const [state, views] of cases) {
    const p = await page({ status: { state, code: 'AB-12' } });
    assert.deepEqual(p.shown(), views, state);
  }
});

test('reason words: the shell\'s own for six reasons, else the message', async () => {
  const cases = [
    [{ reason: 'denied', message: 'ignored' }, words['desktop.reason.denied']],
    [{ reason: 'revoked' }, words['desktop.reason.revoked']],
    [{ reason: 'keystore', message: 'detail' }, words['desktop.reason.keystore']],
    [{ reason: 'error', message: 'The website said no' }, 'The website said no'],
    [{ reason: 'error' }, ''],
    [{}, ''],
  ];
  for (const [extra, text] of cases) {
    const p = await page({ status: { state: 'signed_out', ...extra } });
    assert.equal(p.$('#reason').textContent, text, JSON.stringify(extra));
    assert.equal(p.$('#reason').hidden, text === '', JSON.stringify(extra));
  }
});

test('the user line', async () => {
  const cases = [
    [{ name: 'Ana', email: 'ana@example.com' }, 'Ana (ana@example.com)'],
    [{ name: null, email: 'ana@example.com' }, 'ana@example.com'],
    [null, words['desktop.account.signed_in.who']],
    [{ name: null, email: null }, words['desktop.account.signed_in.who']],
  ];
  for (const [user, line] of cases) {
    const p = await page({ status: { state: 'signed_in', user } });
    assert.equal(p.$('#user').textContent, line, JSON.stringify(user));
  }
});

test('the time left in whole minutes, rounded up; then the run-out words', async () => {
  const now = Math.floor(Date.now() / 1000);
  const cases = [
    [90, 'The code works for 2 more minutes.'],
    [60, 'The code works for 1 more minute.'],
    [100, 'The code works for 2 more minutes.'],
    [0, words['desktop.account.waiting.out']],
    [-30, words['desktop.account.waiting.out']],
  ];
  for (const [ahead, text] of cases) {
    const p = await page({ status: { state: 'waiting', code: 'AB-12', expiresAt: now + ahead } });
    assert.equal(p.$('#left').textContent, text, String(ahead));
    assert.equal(p.$('#code').textContent, 'AB-12');
  }
});

test('a failing call falls back to the signed-out view with its code stripped', async () => {
  const cases = [
    ['openDevicePage', 'open_device', { state: 'waiting', code: 'X' }, new Error('no code is waiting'), 'no code is waiting'],
    ['signIn', 'sign_in', { state: 'signed_out' }, new Error('network: could not connect'), 'could not connect'],
    ['signIn', 'sign_in', { state: 'signed_out' }, new Error('The website did not give a code.'), 'The website did not give a code.'],
    ['signOut', 'sign_out', { state: 'signed_in' }, new Error('Error: Capital code kept'), 'Error: Capital code kept'],
  ];
  for (const [name, action, status, error, text] of cases) {
    const p = await page({ status, answers: { [name]: error } });
    await p.click(action);
    assert.deepEqual(p.shown(), ['signed_out'], name);
    assert.equal(p.$('#reason').textContent, text, name);
  }
});

test('buttons, the change listener, focus and Escape', async () => {
  const p = await page({ answers: { signIn: { state: 'waiting', code: 'NEW-1' } } });
  assert.equal(p.w.document.activeElement.getAttribute('data-action'), 'sign_in');
  await p.click('sign_in');
  assert.deepEqual(p.shown(), ['waiting']);
  assert.equal(p.$('#code').textContent, 'NEW-1');
  assert.equal(p.w.document.activeElement.getAttribute('data-action'), 'open_device');
  await p.push({ state: 'signed_in', user: { name: 'Ana', email: 'a@b' } });
  assert.deepEqual(p.shown(), ['signed_in']);
  p.w.document.dispatchEvent(new p.w.KeyboardEvent('keydown', { key: 'Escape' }));
  await tick();
  assert.deepEqual(p.calls, ['status', 'signIn', 'closeWindow']);
  assert.equal(p.w.document.title, 'Sign in to korvelin.app');
});

test('without the bridge\'s account facility the page says it works only in the app', async () => {
  const p = await page({ bridge: false });
  assert.equal(p.w.document.body.textContent, words['desktop.account.only_desktop']);
});
