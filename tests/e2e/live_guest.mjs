// The joining side the live pages share: a guest that joins at `url` through the shell's join
// transport, pairs with the invite code, says hello as an editor, makes one edit once welcomed
// and reports each step to the test: paired, welcome, joinCommit, end, joinClosed, failed.
// `opened` and `committed` let a page add its own steps.
import { JoinerPairing, readInviteCode, encodeEnvelope, decodeEnvelope } from '/live/live_client.mjs';

const text = (e) => String((e && e.message) || e);

export function joinAsGuest(url, invite, { opened = () => {}, committed = async () => {} } = {}) {
  const report = (r) => klTest.report(r);
  const code = readInviteCode(invite);
  const pairing = new JoinerPairing({ kid: code.tag, password: code.secret, context: `lan:${code.tag}` });
  let keys = null;
  let t = null;
  const send = (m) => t.send(keys.seal(encodeEnvelope(m)));
  t = window.korvelinDesktop.live.transport('join', { url })({
    open() {
      opened();
      t.send(pairing.firstEnvelope());
    },
    async message(bytes) {
      try {
        if (!keys) {
          const e = decodeEnvelope(bytes);
          if (!pairing.shared) {
            t.send(encodeEnvelope({ t: 'pake', b: { m: pairing.hostMessage(e.b.m) } }));
            return;
          }
          keys = pairing.finish(e.b.m);
          report({ paired: true });
          send({ t: 'hello', b: { v: 1, app: 'korvelin', schema: 1, role: 'editor', name: 'Guest', device: 'laptop' } });
          return;
        }
        const plain = keys.open(bytes);
        if (!plain) return;
        const e = decodeEnvelope(plain);
        if (e.t === 'welcome') {
          report({ welcome: e.b.role, client: e.b.c });
          send({ t: 'edit', n: 1, b: { label: 'first line', touched: [{ k: 'line-1', m: 's' }], ops: [1, 2, 3] } });
        } else if (e.t === 'commit') {
          report({ joinCommit: e.b.label, q: e.q });
          await committed();
        } else if (e.t === 'ping') {
          send({ t: 'pong', n: e.n });
        } else if (e.t === 'end') {
          report({ end: e.b.reason });
        }
      } catch (err) {
        report({ failed: text(err) });
      }
    },
    close(reason, code) { report({ joinClosed: { reason, code } }); },
  });
}
