// A stand-in for the website's relay, on npm's `ws`, for the relay client's tests.
//   node relay_double.mjs <dir> [tls]
// Listens on 127.0.0.1 ("plain"; "tls" too when asked, with <dir>/cert.pem and <dir>/key.pem)
// and on a TCP port that never answers ("silent"); writes "name port" lines to <dir>/ports
// once all listen.
//
// Every connection to /live/relay/host/<room> is logged to <dir>/log, one JSON line per event:
//   {"room","conn","event":"connect"}
//   {"room","conn","event":"text"|"binary","hex"}   what the host sent, byte for byte (past
//                                                   4 KiB: its first 5 bytes and "size")
//   {"room","conn","event":"close","code","reason"}  the connection ended
// The test steers the double by appending JSON lines to <dir>/control:
//   {"room", "onconnect": [actions]}  run after each later registration in that room
//   {"room", "do": [actions]}         run now on the room's newest connection
// Actions: {"text": s}, {"binary": hex}, {"close": code|null, "reason": s}, {"fin": true},
// {"flood": {"count", "size"}} (that many zero-filled binary messages: data for client 0),
// {"pause": true} and {"resume": true} (the double stops reading the host's socket, and reads on).
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { WebSocketServer } from 'ws';

const [dir, ...flags] = process.argv.slice(2);
const onConnect = new Map();
const newest = new Map();
let connections = 0;

function log(entry) {
  fs.appendFileSync(`${dir}/log`, JSON.stringify(entry) + '\n');
}

function run(ws, actions) {
  for (const a of actions) {
    if ('text' in a) ws.send(a.text, { binary: false });
    else if ('binary' in a) ws.send(Buffer.from(a.binary, 'hex'), { binary: true });
    else if ('close' in a) {
      if (a.close === null) ws.close();
      else ws.close(a.close, a.reason ?? '');
    } else if ('fin' in a) ws._socket.end();
    else if ('pause' in a) ws._socket.pause();
    else if ('resume' in a) ws._socket.resume();
    else if ('flood' in a) {
      for (let i = 0; i < a.flood.count; i++) ws.send(Buffer.alloc(a.flood.size), { binary: true });
    }
  }
}

function serve(server) {
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws, request) => {
    const room = request.url.replace(/^\/live\/relay\/host\//, '');
    const conn = ++connections;
    newest.set(room, ws);
    log({ room, conn, event: 'connect' });
    let registered = false;
    ws.on('message', (data, binary) => {
      // Past 4 KiB only the relay frame's head and the size are kept: tests send megabytes.
      const bytes = Buffer.from(data);
      const entry = { room, conn, event: binary ? 'binary' : 'text' };
      if (bytes.length > 4096) Object.assign(entry, { hex: bytes.subarray(0, 5).toString('hex'), size: bytes.length });
      else entry.hex = bytes.toString('hex');
      log(entry);
      if (!registered) {
        registered = true;
        run(ws, onConnect.get(room) ?? []);
      }
    });
    ws.on('close', (code, reason) => log({ room, conn, event: 'close', code, reason: reason.toString() }));
  });
}

// The control file is read from where the last read stopped.
let controlRead = 0;
setInterval(() => {
  let text;
  try {
    text = fs.readFileSync(`${dir}/control`, 'utf8');
  } catch {
    return;
  }
  const fresh = text.slice(controlRead);
  const end = fresh.lastIndexOf('\n');
  if (end < 0) return;
  controlRead += end + 1;
  for (const line of fresh.slice(0, end).split('\n')) {
    if (!line) continue;
    const c = JSON.parse(line);
    if (c.onconnect) onConnect.set(c.room, c.onconnect);
    if (c.do && newest.has(c.room)) run(newest.get(c.room), c.do);
    log({ room: c.room, event: 'applied', seq: c.seq });
  }
}, 10);

function listen(server, name) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`${name} ${server.address().port}`)));
}

const plain = http.createServer();
serve(plain);
const held = [];
const silent = net.createServer((socket) => held.push(socket));
const waits = [listen(plain, 'plain'), listen(silent, 'silent')];
if (flags.includes('tls')) {
  const secure = https.createServer({ cert: fs.readFileSync(`${dir}/cert.pem`), key: fs.readFileSync(`${dir}/key.pem`) });
  serve(secure);
  waits.push(listen(secure, 'tls'));
}
const lines = await Promise.all(waits);
fs.writeFileSync(`${dir}/ports.tmp`, lines.join('\n') + '\n');
fs.renameSync(`${dir}/ports.tmp`, `${dir}/ports`);
process.on('SIGTERM', () => process.exit(0));
