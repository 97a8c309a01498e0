// The page script of the shell's dialogs (shell/dialogs.js) in jsdom, over a stand-in for
// the engine's own confirm().
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const source = readFileSync(new URL('../../shell/dialogs.js', import.meta.url), 'utf8');

// A window with the script run in it; `answer` is what the native question gives.
function page(answer) {
  const dom = new JSDOM('<!doctype html><html><body></body></html>', { runScripts: 'outside-only' });
  const w = dom.window;
  const asked = [];
  w.confirm = function (...args) {
    asked.push(args);
    if (answer instanceof Error) throw answer;
    return answer;
  };
  w.eval(source);
  return { w, asked };
}

test('confirm answers a promise that then() and await both take', async () => {
  const { w, asked } = page(true);
  const pending = w.confirm('Keep going?');
  assert.ok(pending instanceof w.Promise);
  // The native question comes in a task of its own, after the caller has its promise.
  assert.equal(asked.length, 0);
  const seen = await new Promise((resolve) => pending.then(resolve));
  assert.equal(seen, true);
  assert.deepEqual(asked, [['Keep going?']]);
  assert.equal(await w.confirm('Again?'), true);
  assert.deepEqual(asked[1], ['Again?']);
});

test('true exactly when Ok was pressed', async () => {
  const cases = [
    [true, true],
    [false, false],
    [undefined, false],
    [1, false],
    ['true', false],
    [new Error('no dialog'), false],
  ];
  for (const [native, want] of cases) {
    const { w } = page(native);
    assert.equal(await w.confirm('Sure?'), want, String(native));
  }
});

test('the page replacing its timers or promises later changes nothing', async () => {
  const { w } = page(true);
  w.setTimeout = () => { throw new Error('page timer'); };
  w.Promise = function () { throw new Error('page promise'); };
  assert.equal(await w.confirm('Sure?'), true);
});

test('a window without a native confirm is left as it is', () => {
  const dom = new JSDOM('<!doctype html><html></html>', { runScripts: 'outside-only' });
  const w = dom.window;
  w.confirm = undefined;
  w.eval(source);
  assert.equal(w.confirm, undefined);
});
