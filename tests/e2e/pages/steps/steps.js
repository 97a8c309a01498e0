// What the two-shell pages share: their reports to the test, and waiting for the test's word.
const report = (r) => klTest.report(r);
const text = (e) => String((e && e.message) || e);
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

// Waits until the test has written /go-<step>.json (the harness's `go`) and answers its JSON.
async function until(step) {
  for (;;) {
    const r = await fetch(`/go-${step}.json?${Date.now()}`, { cache: 'no-store' }).catch(() => null);
    if (r && r.ok) return r.json();
    await pause(100);
  }
}
