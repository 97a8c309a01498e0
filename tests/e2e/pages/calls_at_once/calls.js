// Shared by the pages that fire many calls at once and count how each one ended.
const BUSY = 'busy: too many calls at once, try again';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until the test puts `name` into the site: it has measured the quiet shell.
async function untilTestSays(name) {
  while ((await fetch(name)).status !== 200) await sleep(50);
}

// 'ok' when the answer passes `check`, 'busy' for the refusal of a full pool or bound.
async function outcome(promise, check) {
  try {
    return check(await promise) ? 'ok' : 'wrong answer';
  } catch (e) {
    const text = typeof e === 'string' ? e : e.message;
    return text === BUSY ? 'busy' : 'failed: ' + text;
  }
}

// The call's answer, asked again while it is refused as busy (at most 20 s).
async function untilNotBusy(call) {
  for (let tries = 1; ; tries++) {
    try {
      return await call();
    } catch (e) {
      const text = typeof e === 'string' ? e : e.message;
      if (text !== BUSY || tries >= 200) throw e;
      await sleep(100);
    }
  }
}

function tally(outcomes) {
  const out = {};
  for (const o of outcomes) out[o] = (out[o] || 0) + 1;
  return out;
}
