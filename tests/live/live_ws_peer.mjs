// WebSocket peers of a live server, written on the npm `ws` package (and raw `net` for frames a
// library will not send) and the joiners' live client: node live_ws_peer.mjs <port> <scenario>
// [argument] [host]. Prints one line per event: "ready" when the scenario waits for the test,
// "close <code>", "status <http status>", "end" when the socket ended, "paired" or "refused" for
// a pairing, "gapless <commits>" (or "gap ...", "ended <reason>") for the commits a joiner saw.
import { existsSync } from 'node:fs';
import { connect } from 'node:net';
import { encode, decode } from '@msgpack/msgpack';
import { WebSocket } from 'ws';
import { JoinerPairing, readInviteCode } from './live_client.mjs';

const [port, scenario, argument, host = '127.0.0.1'] = process.argv.slice(2);
const url = `ws://${host}:${port}/live`;
const say = (line) => process.stdout.write(`${line}\n`);

// A text message is ignored by the server; a ping answered by a pong shows the text was read
// and the connection is still open.
function textThenPong(ws) {
  return new Promise((resolve) => {
    ws.once('pong', resolve);
    ws.send('ignored text', { binary: false });
    ws.ping();
  });
}

function opened(options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => {
      say(`status ${res.statusCode}`);
      resolve(null);
    });
  });
}

function closed(ws) {
  return new Promise((resolve) => ws.once('close', (code) => resolve(code)));
}

// A valid envelope {t: "ping"} followed by one more byte.
const trailing = Buffer.from([0x81, 0xa1, 0x74, 0xa4, 0x70, 0x69, 0x6e, 0x67, 0x00]);

// Joins a session that skips pairing, as an editor named `name` that answers pings; resolves
// once welcomed.
function joined(name, onMessage) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.once('error', reject);
    ws.once('open', () =>
      ws.send(encode({ t: 'hello', b: { v: 1, app: 'halvoric', schema: 1, role: 'editor', name } }), { binary: true }),
    );
    ws.on('message', (data) => {
      const e = decode(data);
      if (e.t === 'welcome') resolve(ws);
      if (e.t === 'ping') ws.send(encode({ t: 'pong', n: e.n }), { binary: true });
      onMessage(e);
    });
    // A peer the server cut says so, instead of waiting for commits that will never come.
    ws.on('close', (code) => onMessage({ t: 'closed', code }));
  });
}

// Follows the commits a participant receives: positions must rise by one from the first.
function commitLog() {
  const log = { count: 0, last: 0, gap: null, ended: null };
  log.take = (e) => {
    if (e.t === 'end') log.ended = e.b.reason;
    if (e.t === 'closed' && !log.ended) log.ended = `closed ${e.code}`;
    if (e.t !== 'commit') return;
    if (log.last && e.q !== log.last + 1 && !log.gap) log.gap = `${log.last} then ${e.q}`;
    log.last = e.q;
    log.count += 1;
  };
  log.line = () => (log.gap ? `gap ${log.gap}` : log.ended ? `ended ${log.ended}` : `gapless ${log.count}`);
  return log;
}

async function until(done) {
  while (!done()) await new Promise((resolve) => setTimeout(resolve, 20));
}

// One pairing with the code from `source`: "paired" when the host confirmed, "refused" when the
// connection closed before the host answered the first message.
function pairOnce(code, source) {
  const { tag, secret } = readInviteCode(code);
  const pairing = new JoinerPairing({ kid: tag, password: secret, context: `lan:${tag}` });
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { localAddress: source });
    let answered = false;
    ws.once('open', () => ws.send(pairing.firstEnvelope(), { binary: true }));
    ws.on('message', (data) => {
      const e = decode(data);
      if (!answered) {
        answered = true;
        ws.send(encode({ t: 'pake', b: { m: pairing.hostMessage(e.b.m) } }), { binary: true });
        return;
      }
      pairing.finish(e.b.m);
      ws.close();
      resolve('paired');
    });
    ws.once('close', () => resolve(answered ? 'closed while pairing' : 'refused'));
    ws.once('error', () => {});
  });
}

// Pairs with `code` from the loopback address `source` and joins the open session as editor
// `name`, every frame sealed; resolves once welcomed, with the socket and its keys. Every host
// envelope after that goes to `onMessage`. The editors of one run pair in turn, as people
// typing one code do: the host takes two starts of a code at once and then one every 5 s, and
// each pairing that succeeds gives its start back.
let pairingTurn = Promise.resolve();
function joinedSealed(code, source, name, onMessage) {
  const joined = pairingTurn.then(() => joinedSealedNow(code, source, name, onMessage));
  pairingTurn = joined.then(() => {}, () => {});
  return joined;
}

function joinedSealedNow(code, source, name, onMessage) {
  const { tag, secret } = readInviteCode(code);
  const pairing = new JoinerPairing({ kid: tag, password: secret, context: `lan:${tag}` });
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { localAddress: source });
    let keys = null;
    let welcomed = false;
    let answered = false;
    ws.once('error', reject);
    ws.once('open', () => ws.send(pairing.firstEnvelope(), { binary: true }));
    ws.on('message', (data) => {
      if (!keys) {
        const e = decode(data);
        if (!answered) {
          answered = true;
          ws.send(encode({ t: 'pake', b: { m: pairing.hostMessage(e.b.m) } }), { binary: true });
          return;
        }
        keys = pairing.finish(e.b.m);
        const hello = { t: 'hello', b: { v: 1, app: 'halvoric', schema: 1, role: 'editor', name } };
        ws.send(keys.seal(encode(hello)), { binary: true });
        return;
      }
      const plain = keys.open(new Uint8Array(data));
      if (!plain) return;
      const e = decode(plain);
      if (e.t === 'welcome' && !welcomed) {
        welcomed = true;
        resolve({ ws, keys });
      }
      onMessage(e);
    });
    ws.on('close', (code) => {
      onMessage({ t: 'closed', code });
      if (!welcomed) reject(new Error(`closed ${code} before the welcome`));
    });
  });
}

// A sealed edit whose whole frame is `frameSize` bytes: 27 bytes of header and tag around the
// envelope, whose `ops` take the rest. Byte i of edit n of editor `name` is (7n + 13i + name) mod 256.
function sealedEdit(keys, name, n, frameSize) {
  const envelope = (length) => {
    const ops = new Uint8Array(length);
    for (let i = 0; i < length; i++) ops[i] = (7 * n + 13 * i + name.charCodeAt(0)) & 255;
    return encode({ t: 'edit', n, b: { label: `${name} ${n}`, touched: [], ops } });
  };
  let length = Math.max(0, frameSize - 27);
  while (length > 0 && envelope(length).length + 27 > frameSize) length -= 1;
  const plain = envelope(length);
  if (plain.length + 27 !== frameSize) throw new Error(`no edit makes a frame of ${frameSize} bytes`);
  return { frame: keys.seal(plain), ops: plain.length && decode(plain).b.ops };
}

// Editors A, B, … that pair (editor i from `address(i)`) and join; each follows its own commits,
// which must come back in its order with every byte as `sent` holds them.
function sealedEditors(code, editors, address, sent) {
  const names = Array.from({ length: Number(editors) }, (_, i) => String.fromCharCode(65 + i));
  return Promise.all(
    names.map(async (name, i) => {
      const log = { count: 0, last: 0, trouble: null };
      const peer = await joinedSealed(code, address(i), name, (e) => {
        if (e.t === 'closed' && !log.trouble) log.trouble = `closed ${e.code}`;
        if (e.t !== 'commit' || !e.b.label.startsWith(`${name} `) || log.trouble) return;
        if (e.n !== log.last + 1) log.trouble = `edit ${e.n} after ${log.last}`;
        else if (!Buffer.from(e.b.ops).equals(Buffer.from(sent.get(`${name} ${e.n}`)))) {
          log.trouble = `edit ${e.n} differs`;
        }
        log.last = e.n;
        log.count += 1;
      });
      return { name, log, peer };
    }),
  );
}

// Each editor sends `count` sealed edits at once, their frames taking the sizes in turn; says
// "sent" once all are handed to the sockets.
function sendEdits(runs, count, sizes, sent) {
  for (let n = 1; n <= Number(count); n++) {
    for (const { name, peer } of runs) {
      const edit = sealedEdit(peer.keys, name, n, Number(sizes[(n - 1) % sizes.length]));
      sent.set(`${name} ${n}`, edit.ops);
      peer.ws.send(edit.frame, { binary: true });
    }
  }
  say('sent');
}

// One line per editor once its commits came: "<name> gapless <count>" or its trouble.
async function sayEditors(runs, count) {
  for (const { name, log } of runs) {
    await until(() => log.count >= Number(count) || log.trouble);
    say(`${name} ${log.trouble ?? `gapless ${log.count}`}`);
  }
}

// Joins a session that skips pairing, pauses its socket once welcomed (it reads nothing from
// then on), tells `ready` its client id, and resumes reading once the file `resume` exists; one
// that `speaks` sends a pong every second meanwhile.
async function pausedMember(resume, speaks, ready) {
  const ws = await opened();
  const end = closed(ws);
  const welcomed = new Promise((resolve) => ws.once('message', (data) => resolve(decode(data))));
  ws.send(encode({ t: 'hello', b: { v: 1, app: 'halvoric', schema: 1, role: 'editor', name: 'P' } }), {
    binary: true,
  });
  const welcome = await welcomed;
  ws._socket.pause();
  ready(welcome.b.c);
  const alive = speaks && setInterval(() => ws.send(encode({ t: 'pong', b: {} }), { binary: true }), 1000);
  while (!existsSync(resume)) await new Promise((resolve) => setTimeout(resolve, 20));
  clearInterval(alive);
  ws._socket.resume();
  return { ws, end };
}

async function main() {
  if (scenario === 'pairings') {
    // `source,code,code…`: a pairing with each code, one after the other, from one address.
    const [source, ...codes] = argument.split(',');
    for (const code of codes) say(await pairOnce(code, source));
  } else if (scenario === 'spread') {
    // `prefix,code,code…`: a pairing with each code from an address of its own, `prefix`.1 for
    // the first, `prefix`.2 for the next and so on, a few at a time; the lines keep the codes'
    // order.
    const [prefix, ...codes] = argument.split(',');
    const lines = new Array(codes.length);
    for (let at = 0; at < codes.length; at += 16) {
      await Promise.all(codes.slice(at, at + 16).map(async (code, i) => {
        lines[at + i] = await pairOnce(code, `${prefix}.${at + i + 1}`);
      }));
    }
    for (const line of lines) say(line);
  } else if (scenario === 'flood') {
    // `count,size`: that many edits of `size` bytes of `ops` (1 MiB when not given), 90 a
    // second, then waits for their commits.
    const [count, size = 1 << 20] = argument.split(',').map(Number);
    const log = commitLog();
    const ws = await joined('F', log.take);
    const ops = new Uint8Array(size);
    for (let n = 1; n <= count; n++) {
      ws.send(encode({ t: 'edit', n, b: { label: `edit ${n}`, touched: [], ops } }), { binary: true });
      await new Promise((resolve) => setTimeout(resolve, 11));
    }
    say(`sent ${count}`);
    await until(() => log.count >= count || log.gap || log.ended);
    say(log.line());
    ws.close();
  } else if (scenario === 'sizes') {
    // `count,size,size…`: that many edits sent at once, their `ops` taking the sizes in turn,
    // byte i of edit n being (7n + 13i) mod 256; then the ops of every commit that comes back
    // are compared with the edit's ("edit <n> differs" for the first that is not the same).
    const [count, ...sizes] = argument.split(',').map(Number);
    const opsOf = (n) => {
      const ops = new Uint8Array(sizes[(n - 1) % sizes.length]);
      for (let i = 0; i < ops.length; i++) ops[i] = (7 * n + 13 * i) & 255;
      return ops;
    };
    const log = commitLog();
    let differs = null;
    const ws = await joined('S', (e) => {
      log.take(e);
      if (e.t === 'commit' && !differs && !Buffer.from(e.b.ops).equals(Buffer.from(opsOf(e.n)))) {
        differs = `edit ${e.n} differs`;
      }
    });
    let closed = null;
    ws.once('close', (code) => (closed = `close ${code}`));
    for (let n = 1; n <= count; n++) {
      ws.send(encode({ t: 'edit', n, b: { label: `edit ${n}`, touched: [], ops: opsOf(n) } }), { binary: true });
    }
    say(`sent ${count}`);
    await until(() => log.count >= count || log.gap || log.ended || differs || closed);
    say(differs ?? (log.count >= count ? log.line() : (closed ?? log.line())));
    ws.close();
  } else if (scenario === 'sealed') {
    // `code,editors,count,frame size,frame size…`: that many editors pair from addresses of their
    // own (127.0.2.1, …) and join; then each sends `count` sealed edits at once, their frames
    // taking the sizes in turn ("sent" once all are handed to the sockets), and reads the
    // commits: one line per editor, "<name> gapless <count>" when its own came back in its order
    // with every byte as sent.
    const [code, editors, count, ...sizes] = argument.split(',');
    const sent = new Map();
    const runs = await sealedEditors(code, editors, (i) => `127.0.2.${i + 1}`, sent);
    sendEdits(runs, count, sizes, sent);
    await sayEditors(runs, count);
    for (const { peer } of runs) peer.ws.close();
  } else if (scenario === 'burst') {
    // `code,editors,count,pause ms,frame size,frame size…`: as "sealed", and besides the editors
    // a member "S" that pairs and joins too and then reads nothing for `pause` ms from the moment
    // the edits go out, and a member "X" whose client id "ready <id>" gives (for the host to
    // remove it meanwhile, which advances everybody's keys). S must then read every editor's
    // commits, each exactly once, in the log's order and with every byte as sent, the key advance
    // among them: "S gapless <commits>" after the editors' lines.
    const [code, editors, count, pause, ...sizes] = argument.split(',');
    const sent = new Map();
    const slow = { count: 0, last: 0, trouble: null, rekeyed: false };
    const s = await joinedSealed(code, '127.0.5.1', 'S', (e) => {
      if (e.t === 'closed' && !slow.trouble) slow.trouble = `closed ${e.code}`;
      if (e.t === 'rekey') slow.rekeyed = true;
      if (e.t !== 'commit' || slow.trouble) return;
      if (slow.last && e.q !== slow.last + 1) slow.trouble = `commit ${e.q} after ${slow.last}`;
      else if (!Buffer.from(e.b.ops).equals(Buffer.from(sent.get(e.b.label)))) slow.trouble = `${e.b.label} differs`;
      slow.last = e.q;
      slow.count += 1;
    });
    // S speaks all along (reading nothing for a while), so that the session never finds it silent.
    const alive = setInterval(() => s.ws.send(s.keys.seal(encode({ t: 'pong', b: {} })), { binary: true }), 1000);
    const runs = await sealedEditors(code, editors, (i) => `127.0.5.${i + 2}`, sent);
    let removed = null;
    await joinedSealed(code, '127.0.5.200', 'X', (e) => {
      if (e.t === 'welcome') removed = e.b.c;
    });
    say(`ready ${removed}`);
    s.ws._socket.pause();
    sendEdits(runs, count, sizes, sent);
    await new Promise((resolve) => setTimeout(resolve, Number(pause)));
    s.ws._socket.resume();
    await sayEditors(runs, count);
    const total = Number(count) * runs.length;
    await until(() => (slow.count >= total && slow.rekeyed) || slow.trouble);
    say(`S ${slow.trouble ?? `gapless ${slow.count}`}`);
    clearInterval(alive);
    for (const { peer } of runs) peer.ws.close();
    s.ws.close();
  } else if (scenario === 'forged') {
    // `code,frame size`: joins as in "sealed" and sends edits of that frame size: the first as
    // sealed, the second with a byte of its tag flipped, then the second again as sealed (a
    // server that skipped the forged frame would take it). Says "committed <n>" for each commit
    // of its own and "close <code>" when the server ends the connection.
    const [code, size] = argument.split(',');
    let end = null;
    let last = 0;
    const peer = await joinedSealed(code, '127.0.3.1', 'F', (e) => {
      if (e.t === 'commit' && e.b.label.startsWith('F ')) {
        last = e.n;
        say(`committed ${e.n}`);
      }
      if (e.t === 'closed') end = e.code;
    });
    const send = (n, forge) => {
      const { frame } = sealedEdit(peer.keys, 'F', n, Number(size));
      if (forge) frame[frame.length - 1] ^= 1;
      peer.ws.send(frame, { binary: true });
    };
    send(1, false);
    send(2, true);
    peer.keys.sending.counter -= 1n;
    send(2, false);
    await until(() => end !== null || last >= 2);
    if (end !== null) say(`close ${end}`);
    peer.ws.terminate();
  } else if (scenario === 'rekeyed') {
    // `code,frame size,frame size…`: for each size, one editor per case below pairs and joins,
    // and so does an editor "X"; "ready <X's client id>" asks the test to have the host remove X,
    // which advances every other editor's keys. Once an editor has read the "rekey", it sends its
    // case's frames all at once, each followed by one the server would take had it skipped the
    // wrong one, and says "<case><size> committed <n,n…> close <code>" for its own commits.
    const [code, ...sizes] = argument.split(',');
    const copyHalf = (half) => Object.assign(Object.create(Object.getPrototypeOf(half)), half);
    // Each case seals edits with the halves it picks: `now` the joiner's sending half as it stands.
    const cases = {
      // The old generation is taken until the first frame of the new one, never after it.
      stale: (edit, keys) => {
        const old = copyHalf(keys.sending);
        const first = edit(1);
        keys.sending.advance();
        return [first, edit(2), edit(3, old), edit(3)];
      },
      // The new generation's first counter skipped.
      skipped: (edit, keys) => {
        keys.sending.advance();
        keys.sending.counter = 1n;
        const skipped = edit(1);
        keys.sending.counter = 0n;
        return [skipped, edit(1)];
      },
      // The new generation's first frame twice.
      replayed: (edit, keys) => {
        keys.sending.advance();
        const first = edit(1);
        return [first, first, edit(2)];
      },
      // A generation the host has not advanced to, right behind a frame of the old one (a large
      // one is then checked while that frame is still being opened).
      ahead: (edit, keys) => {
        const first = edit(1);
        keys.sending.advance();
        const next = copyHalf(keys.sending);
        keys.sending.advance();
        return [first, edit(2), edit(2, next)];
      },
    };
    const subjects = [];
    for (const size of sizes) {
      for (const name of Object.keys(cases)) subjects.push({ name: `${name}${size}`, kind: name, size });
    }
    const joinAs = (name, i, onMessage) => joinedSealed(code, `127.0.4.${i + 1}`, name, onMessage);
    const runs = await Promise.all(
      subjects.map(async (subject, i) => {
        const log = { commits: [], end: null, rekeyed: false };
        const peer = await joinAs(subject.name, i, (e) => {
          if (e.t === 'rekey') log.rekeyed = true;
          if (e.t === 'closed' && log.end === null) log.end = e.code;
          if (e.t === 'commit' && e.b.label.startsWith(`${subject.name} `)) log.commits.push(e.n);
        });
        return { ...subject, log, peer };
      }),
    );
    let removed = null;
    await joinAs('X', subjects.length, (e) => {
      if (e.t === 'welcome') removed = e.b.c;
    });
    say(`ready ${removed}`);
    await Promise.all(
      runs.map(async ({ name, kind, size, log, peer }) => {
        await until(() => log.rekeyed || log.end !== null);
        let last = 0;
        const edit = (n, half = peer.keys.sending) => {
          last = Math.max(last, n);
          const mine = peer.keys.sending;
          peer.keys.sending = half;
          try {
            return sealedEdit(peer.keys, name, n, Number(size)).frame;
          } finally {
            peer.keys.sending = mine;
          }
        };
        const frames = cases[kind](edit, peer.keys);
        for (const frame of frames) peer.ws.send(frame, { binary: true });
        await until(() => log.end !== null || log.commits.includes(last));
        peer.ws.terminate();
      }),
    );
    for (const { name, log } of runs) {
      say(`${name} committed ${log.commits.join(',') || 'none'}${log.end === null ? '' : ` close ${log.end}`}`);
    }
  } else if (scenario === 'member') {
    // `count`: reads commits until that many came (or a gap or the end).
    const count = Number(argument);
    const log = commitLog();
    const ws = await joined('M', log.take);
    say('ready');
    await until(() => log.count >= count || log.gap || log.ended);
    say(log.line());
    ws.close();
  } else if (scenario === 'trailing') {
    // Two peers one after the other: each is still open after a text, and closed after a frame
    // with a trailing byte, with a close frame that carries no status.
    for (let i = 0; i < 2; i++) {
      const ws = await opened();
      await textThenPong(ws);
      const end = closed(ws);
      ws.send(trailing, { binary: true });
      say(`close ${await end}`);
    }
  } else if (scenario === 'stop') {
    const ws = await opened();
    await textThenPong(ws);
    const end = closed(ws);
    say('ready');
    say(`close ${await end}`);
  } else if (scenario === 'stall') {
    // Joins a session that skips pairing, says "ready" once welcomed, and then reads nothing
    // (its socket paused) until the file named by the argument exists. It still speaks, so that
    // the session never drops it as silent: only its backlog may cut it, however slowly the
    // server fills it.
    const { end } = await pausedMember(argument, true, () => say('ready'));
    say(`close ${await end}`);
  } else if (scenario === 'deaf') {
    // `speaks|quiet,<file>`: as "stall", but says "ready <its client id>", and at the end
    // "close <code> cut" when the server reset the connection (its socket failed, or no close
    // frame came) or "close <code> ended" when the close handshake finished; a quiet one sends
    // nothing once welcomed, so the session finds it silent.
    const [how, file] = argument.split(',');
    const { ws, end } = await pausedMember(file, how === 'speaks', (id) => say(`ready ${id}`));
    let failed = false;
    ws._socket.on('error', () => (failed = true));
    const code = await end;
    say(`close ${code} ${failed || code === 1006 ? 'cut' : 'ended'}`);
  } else if (scenario === 'deafsealed') {
    // `code,members,<file>`: that many members pair (from 127.0.6.1, …) and join, then read
    // nothing (their sockets paused) until the file exists, speaking meanwhile; says "ready" once
    // all are in, and at the end "<name> close <code>" for each.
    const [code, members, file] = argument.split(',');
    const names = Array.from({ length: Number(members) }, (_, i) => String.fromCharCode(65 + i));
    const peers = await Promise.all(
      names.map(async (name, i) => {
        let end = null;
        const peer = await joinedSealed(code, `127.0.6.${i + 1}`, name, (e) => {
          if (e.t === 'closed' && end === null) end = e.code;
        });
        peer.ws._socket.pause();
        return { name, peer, end: () => end };
      }),
    );
    say('ready');
    const alive = setInterval(() => {
      for (const { peer } of peers) {
        if (peer.ws.readyState === WebSocket.OPEN) peer.ws.send(peer.keys.seal(encode({ t: 'pong', b: {} })), { binary: true });
      }
    }, 1000);
    while (!existsSync(file)) await new Promise((resolve) => setTimeout(resolve, 20));
    clearInterval(alive);
    for (const { peer } of peers) peer.ws._socket.resume();
    for (const { name, end } of peers) {
      await until(() => end() !== null);
      say(`${name} close ${end()}`);
    }
  } else if (scenario === 'origin') {
    const foreign = await opened({ origin: 'http://evil.example' });
    if (foreign) say('open');
    const own = await opened({ origin: `http://127.0.0.1:${port}` });
    if (own) {
      say('open');
      own.terminate();
    }
  } else if (scenario === 'oversized') {
    const ws = await opened();
    const end = closed(ws);
    ws.send(Buffer.alloc(Number(argument), 0x41), { binary: true });
    say(`close ${await end}`);
  } else if (scenario === 'unmasked') {
    const socket = connect(Number(port), '127.0.0.1');
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    socket.on('connect', () => {
      socket.write(
        `GET /live HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
      );
    });
    socket.on('data', (data) => {
      buffer = Buffer.concat([buffer, data]);
      if (!upgraded) {
        const at = buffer.indexOf('\r\n\r\n');
        if (at < 0) return;
        upgraded = true;
        buffer = buffer.subarray(at + 4);
        // A binary frame of one byte, without a mask.
        socket.write(Buffer.from([0x82, 0x01, 0x41]));
      }
      if (buffer.length >= 4 && buffer[0] === 0x88) say(`close ${buffer.readUInt16BE(2)}`);
    });
    socket.on('close', () => say('end'));
    socket.on('error', () => {});
  }
}

main().catch((e) => {
  say(`error ${e.message}`);
  process.exit(1);
});
