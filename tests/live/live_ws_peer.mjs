// WebSocket peers of a live server, written on the npm `ws` package (and raw `net` for frames a
// library will not send): node live_ws_peer.mjs <port> <scenario> [argument] [host]. Prints one line per
// event: "ready" when the scenario waits for the test, "close <code>", "status <http status>",
// "end" when the socket ended.
import { existsSync } from 'node:fs';
import { connect } from 'node:net';
import { encode } from '@msgpack/msgpack';
import { WebSocket } from 'ws';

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

async function main() {
  if (scenario === 'trailing') {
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
    // (its socket paused) until the file named by the argument exists.
    const ws = await opened();
    const end = closed(ws);
    const welcomed = new Promise((resolve) => ws.once('message', resolve));
    ws.send(encode({ t: 'hello', b: { v: 1, app: 'halvoric', schema: 1, role: 'editor', name: 'P' } }), {
      binary: true,
    });
    await welcomed;
    ws._socket.pause();
    say('ready');
    // It still speaks, so that the session never drops it as silent: only its backlog may cut it,
    // however slowly the server fills it.
    const alive = setInterval(() => ws.send(encode({ t: 'pong', b: {} }), { binary: true }), 1000);
    while (!existsSync(argument)) await new Promise((resolve) => setTimeout(resolve, 20));
    clearInterval(alive);
    ws._socket.resume();
    say(`close ${await end}`);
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
