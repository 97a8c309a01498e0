// The page hooks: outside links, the page's own downloads, empty pop-up
// addresses and native full screen of the root element.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShellPage, settle } from './bridge-harness.mjs';

// A page whose own window.open, object URLs and fetch are recorded stand-ins
// (jsdom has none of them).
function hookedPage(answer = () => null, extra = {}) {
  const opened = [];
  const fetched = [];
  const page = openShellPage({
    answer,
    ...extra,
    before: (w) => {
      w.open = (...args) => { opened.push(args); return 'a window'; };
      let n = 0;
      const live = new Set();
      w.URL.createObjectURL = () => { const url = `blob:korvelin://localhost/${++n}`; live.add(url); return url; };
      w.URL.revokeObjectURL = (url) => { live.delete(url); };
      w.fetch = async (url) => {
        fetched.push(url);
        if (url.startsWith('blob:')) throw new TypeError('Failed to fetch');
        return fetch(url);
      };
    }
  });
  return Object.assign(page, { opened, fetched });
}

const openUrls = (page) => page.shell.named('kl_open_url').map((c) => c.args.url);

test('window.open hands links out of the site to the browser and keeps the rest', () => {
  const cases = [
    ['https://example.com/docs', 'https://example.com/docs', null],
    ['HTTP://Example.com', 'http://example.com/', null],
    ['mailto:ann@example.com', 'mailto:ann@example.com', null],
    ['apps/korvelin/index.html', null, 'apps/korvelin/index.html'],
    ['korvelin://localhost/apps/x', null, 'korvelin://localhost/apps/x'],
    ['ftp://example.com/a', null, 'ftp://example.com/a'],
    ['file:///etc/passwd', null, 'file:///etc/passwd'],
    ['javascript:alert(1)', null, 'javascript:alert(1)'],
    ['http://[broken', null, 'http://[broken'],
    ['', null, 'about:blank'],
    [undefined, null, 'about:blank'],
    [null, null, 'about:blank']
  ];
  for (const [url, out, kept] of cases) {
    const page = hookedPage();
    const r = page.w.open(url, '_blank', 'width=400');
    assert.deepStrictEqual(openUrls(page), out ? [out] : [], String(url));
    if (kept) {
      assert.deepStrictEqual(page.opened, [[kept, '_blank', 'width=400']], String(url));
      assert.equal(r, 'a window');
    } else {
      assert.deepStrictEqual([page.opened, r], [[], null], String(url));
    }
  }
});

test('window.open without arguments opens an empty pop-up', () => {
  const page = hookedPage();
  page.w.open();
  assert.deepStrictEqual(page.opened, [['about:blank']]);
});

test('a click on a link out of the site goes to the browser instead', () => {
  const html = `<!doctype html><body>
    <a id="out" href="https://example.com/a"><span id="inner">docs</span></a>
    <a id="mail" href="mailto:ann@example.com">mail</a>
    <a id="own" href="apps/korvelin/index.html">app</a>
    <a id="saved" href="https://example.com/file.pdf" download>file</a>
    <a id="nohref">none</a>
    <a id="handled" href="https://example.com/b">handled</a></body>`;
  const cases = [
    ['out', ['https://example.com/a'], true],
    ['inner', ['https://example.com/a'], true],
    ['mail', ['mailto:ann@example.com'], true],
    ['own', [], false],
    ['saved', [], false],
    ['nohref', [], false],
    ['handled', [], true]
  ];
  for (const [id, out, prevented] of cases) {
    const page = hookedPage(() => null, { html });
    const { document, MouseEvent } = page.w;
    document.getElementById('handled').addEventListener('click', (e) => e.preventDefault());
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    document.getElementById(id).dispatchEvent(click);
    assert.deepStrictEqual(openUrls(page), out, id);
    assert.equal(click.defaultPrevented, prevented, id);
  }
});

test('a failed hand-over to the browser stays quiet', async () => {
  const page = hookedPage(() => { throw 'not_allowed: not a link out'; });
  assert.equal(page.w.open('https://example.com'), null);
  await settle();
});

// ---- Downloads -----------------------------------------------------------------

function downloadAnswers(path) {
  return (name) => (name === 'kl_save_dialog' ? path : null);
}

async function savedWrites(page) {
  await settle(10);
  return page.shell.named('kl_write_file').map((c) => [c.headers['x-kl-path'], Buffer.from(c.body).toString()]);
}

test('a download link the page clicks is saved through the save panel', async () => {
  // [what, download attribute, the link's address, in the document, the panel's name, bytes saved, addresses fetched]
  const blob = (text) => (w) => w.URL.createObjectURL(new w.Blob([text]));
  const cases = [
    ['a blob link in the document', 'plan.svg', blob('<svg/>'), true, 'plan.svg', '<svg/>', false],
    ['a detached anchor without a name', '', blob('a,b\n1,2\n'), false, 'download', 'a,b\n1,2\n', false],
    ['a data: address', 'hello.txt', () => 'DATA:text/plain;base64,aGVsbG8=', false, 'hello.txt', 'hello', true]
  ];
  for (const [what, download, address, attached, name, bytes, fetched] of cases) {
    const page = hookedPage(downloadAnswers('/home/ann/saved 1'));
    const { w } = page;
    const a = w.document.createElement('a');
    a.setAttribute('download', download);
    const url = address(w);
    a.href = url;
    if (attached) w.document.body.append(a);
    a.click();
    // Pages often revoke the address right after the click.
    w.URL.revokeObjectURL(url);
    assert.deepStrictEqual(page.shell.named('kl_save_dialog').map((c) => c.args), [{ opts: { defaultPath: name, filters: [], title: null } }], what);
    assert.deepStrictEqual(await savedWrites(page), [['%2Fhome%2Fann%2Fsaved%201', bytes]], what);
    assert.deepStrictEqual(page.fetched, fetched ? [url] : [], what);
  }
});

test('a cancelled panel, a failed read and other links save nothing', async () => {
  const cancelled = hookedPage(downloadAnswers(null));
  const a = cancelled.w.document.createElement('a');
  a.download = 'x.txt';
  a.href = cancelled.w.URL.createObjectURL(new cancelled.w.Blob(['x']));
  a.click();
  assert.deepStrictEqual(await savedWrites(cancelled), []);

  const unreadable = hookedPage(downloadAnswers('/home/ann/x.txt'));
  const b = unreadable.w.document.createElement('a');
  b.download = 'x.txt';
  b.href = 'blob:korvelin://localhost/not-ours';
  b.click();
  assert.deepStrictEqual(await savedWrites(unreadable), []);
  assert.deepStrictEqual(unreadable.fetched, ['blob:korvelin://localhost/not-ours']);

  const plainLink = hookedPage(downloadAnswers('/home/ann/x.txt'));
  const c = plainLink.w.document.createElement('a');
  c.href = plainLink.w.URL.createObjectURL(new plainLink.w.Blob(['x']));
  plainLink.w.document.body.append(c);
  c.click();
  assert.deepStrictEqual(plainLink.shell.named('kl_save_dialog'), []);
});

test('a revoked blob is forgotten a minute later', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const page = hookedPage(downloadAnswers('/home/ann/x.txt'), { nodeTimers: true });
  const { w } = page;
  const url = w.URL.createObjectURL(new w.Blob(['x']));
  w.URL.revokeObjectURL(url);
  t.mock.timers.tick(59000);
  const a = w.document.createElement('a');
  a.download = 'x.txt';
  a.href = url;
  a.click();
  assert.deepStrictEqual(await savedWrites(page), [['%2Fhome%2Fann%2Fx.txt', 'x']]);
  t.mock.timers.tick(1000);
  a.click();
  await settle(10);
  assert.deepStrictEqual(page.fetched, [url]);
  assert.equal(page.shell.named('kl_write_file').length, 1);
});

// ---- Full screen ----------------------------------------------------------------

// A window that reports full screen from the n-th question on (never when n is 0).
function fullScreenPage(t, { fullFrom = 1, setFails = false } = {}) {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const state = { asked: 0, full: false };
  const page = openShellPage({
    nodeTimers: true,
    answer: (name, payload) => {
      if (name === 'kl_set_fullscreen') {
        if (setFails) throw 'error: no window';
        if (!payload.on) state.full = false;
        return null;
      }
      if (name === 'kl_is_fullscreen') {
        state.asked++;
        if (fullFrom && state.asked >= fullFrom) state.full = true;
        return state.full;
      }
      return null;
    }
  });
  const changes = [];
  page.w.document.addEventListener('fullscreenchange', (e) => changes.push(e.target === page.w.document.documentElement && e.bubbles));
  return Object.assign(page, { state, changes });
}

async function waitOut(t, steps, ms) {
  for (let i = 0; i < steps; i++) {
    await settle();
    t.mock.timers.tick(ms);
  }
  await settle();
}

test('requestFullscreen on the root element makes the window full screen', async (t) => {
  const page = fullScreenPage(t, { fullFrom: 3 });
  const { document } = page.w;
  assert.equal(document.fullscreenEnabled, true);
  const first = document.documentElement.requestFullscreen();
  const second = document.documentElement.requestFullscreen();
  assert.equal(first, second);
  await waitOut(t, 3, 75);
  await first;
  assert.equal(document.fullscreenElement, document.documentElement);
  assert.deepStrictEqual(page.changes, [true]);
  assert.deepStrictEqual(page.calls.map((c) => [c.name, c.args]), [
    ['kl_set_fullscreen', { on: true }], ['kl_is_fullscreen', {}], ['kl_is_fullscreen', {}], ['kl_is_fullscreen', {}]
  ]);
  const before = page.calls.length;
  await document.documentElement.requestFullscreen();
  assert.equal(page.calls.length, before);
});

test('a window that never goes full screen rejects after forty questions', async (t) => {
  const page = fullScreenPage(t, { fullFrom: 0 });
  const { document } = page.w;
  const request = document.documentElement.requestFullscreen();
  let outcome = null;
  request.then(() => { outcome = 'resolved'; }, (e) => { outcome = e; });
  await waitOut(t, 45, 75);
  assert.ok(outcome instanceof page.w.TypeError);
  assert.equal(outcome.message, 'The window did not go full screen');
  assert.equal(page.state.asked, 40);
  assert.equal(document.fullscreenElement, null);
  assert.deepStrictEqual(page.changes, []);
});

test('exitFullscreen leaves at once and tells the window, whatever it answers', async (t) => {
  for (const setFails of [false, true]) {
    const page = fullScreenPage(t, { setFails });
    const { document } = page.w;
    await document.documentElement.requestFullscreen();
    await document.exitFullscreen();
    assert.equal(document.fullscreenElement, null);
    assert.deepStrictEqual(page.changes, [true, true]);
    assert.deepStrictEqual(page.calls.at(-1), { name: 'kl_set_fullscreen', headers: {}, args: { on: false } });
    await assert.rejects(document.exitFullscreen(), (e) => e instanceof page.w.TypeError && e.message === 'Not in full screen');
    t.mock.timers.reset();
  }
});

test('other elements keep the engine\'s own full screen', async (t) => {
  const page = fullScreenPage(t);
  const div = page.w.document.createElement('div');
  page.w.document.body.append(div);
  await assert.rejects(div.requestFullscreen(), (e) => e instanceof page.w.TypeError && e.message === 'Full screen is not available');
  assert.deepStrictEqual(page.calls, []);
});

test('leaving full screen with the window\'s own controls is seen by the page', async (t) => {
  const ways = {
    'the periodic check': async (page) => { await waitOut(t, 1, 1000); },
    'a resize': async (page) => {
      page.w.dispatchEvent(new page.w.Event('resize'));
      await waitOut(t, 1, 100);
      page.w.dispatchEvent(new page.w.Event('resize'));
      await waitOut(t, 1, 250);
    }
  };
  for (const [way, leave] of Object.entries(ways)) {
    const page = fullScreenPage(t);
    const { document } = page.w;
    await document.documentElement.requestFullscreen();
    await waitOut(t, 2, 1000);
    assert.deepStrictEqual(page.changes, [true], way);
    page.state.full = false;
    page.state.asked = -1e9;  // the window stays windowed from now on
    await leave(page);
    assert.deepStrictEqual(page.changes, [true, true], way);
    assert.equal(document.fullscreenElement, null, way);
    t.mock.timers.reset();
  }
});

test('Escape without modifiers leaves full screen and still reaches the page', async (t) => {
  const cases = [
    [{}, true],
    [{ shiftKey: true }, false],
    [{ ctrlKey: true }, false],
    [{ altKey: true }, false],
    [{ metaKey: true }, false]
  ];
  for (const [mods, leaves] of cases) {
    const page = fullScreenPage(t);
    const { document, KeyboardEvent } = page.w;
    await document.documentElement.requestFullscreen();
    let reached = false;
    document.addEventListener('keydown', () => { reached = true; });
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, ...mods }));
    await settle();
    assert.equal(document.fullscreenElement === null, leaves, JSON.stringify(mods));
    assert.equal(reached, true);
    t.mock.timers.reset();
  }
});
