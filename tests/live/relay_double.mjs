// A stand-in for the website's relay, on npm `ws`, for the relay client's tests.
//   node relay_double.mjs <dir> [tls] [relay]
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
//
// With "relay" the double also carries a room's joiners as the website does. A host's
// registration ({"t":"host","ticket":…}) is answered {"t":"ready","room","max_clients"} and makes
// it the room's host. /live/relay/join/<room> then takes a joiner while the room has a host and
// room for one more (otherwise the upgrade is refused with 404 or 503); the joiner gets the next
// client id, and the host the frame "joined" ([1][id, 4 bytes big-endian]). A joiner's binary
// messages reach the host as [0][id][bytes]; the host's [0][id][bytes] reach that joiner as its
// bytes; the host's "drop" ([2][id]) closes that joiner (1000, "dropped"); a joiner that goes
// gives the host "left" ([2][id]). When the host says {"t":"end"} or goes, its joiners are closed
// (1000, "room ended") and the room has no host. Joiner events are logged as well:
//   {"room","conn","client","event":"join"}                  a joiner was taken
//   {"room","event":"join-refused","status"}                 a joiner was turned away
//   {"room","conn","client","event":"join-binary","hex"}     what the joiner sent
//   {"room","conn","client","event":"join-close","code","reason"}
// Plain HTTP requests (the site's other addresses) are answered 404 and logged as
//   {"event":"http","method","path"}
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { WebSocketServer } from 'ws';

const [dir, ...flags] = process.argv.slice(2);
const carriesJoiners = flags.includes('relay');
const maxClients = 8;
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

// The rooms that have a registered host: room -> {host, joiners: client id -> joiner socket}.
const rooms = new Map();
// Client ids start high, with four different bytes, so that a byte-order slip cannot pass.
let nextClient = 0x1a2b3c00;

function relayFrame(kind, client, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(5);
  head[0] = kind;
  head.writeUInt32BE(client, 1);
  return Buffer.concat([head, payload]);
}

function endRoom(room, host) {
  const r = rooms.get(room);
  if (!r || r.host !== host) return;
  rooms.delete(room);
  for (const joiner of r.joiners.values()) {
    joiner.ended = true;
    joiner.close(1000, 'room ended');
  }
}

// What a registered host's message asks of the relay.
function fromHost(room, ws, data, binary) {
  if (!binary) {
    let message = null;
    try {
      message = JSON.parse(Buffer.from(data).toString());
    } catch {}
    if (message && message.t === 'end') endRoom(room, ws);
    return;
  }
  const r = rooms.get(room);
  if (!r || r.host !== ws || data.length < 5) return;
  const joiner = r.joiners.get(data.readUInt32BE(1));
  if (!joiner) return;
  if (data[0] === 0) joiner.send(data.subarray(5), { binary: true });
  else if (data[0] === 2) {
    joiner.ended = true;
    joiner.close(1000, 'dropped');
  }
}

function register(room, ws, data, binary) {
  if (binary) return;
  let message = null;
  try {
    message = JSON.parse(Buffer.from(data).toString());
  } catch {}
  if (!message || message.t !== 'host' || typeof message.ticket !== 'string') return;
  const previous = rooms.get(room);
  if (previous) endRoom(room, previous.host);
  rooms.set(room, { host: ws, joiners: new Map() });
  ws.send(JSON.stringify({ t: 'ready', room, max_clients: maxClients }), { binary: false });
}

function serveHost(ws, room) {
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
    if (carriesJoiners) {
      if (registered) fromHost(room, ws, Buffer.from(data), binary);
      else register(room, ws, data, binary);
    }
    if (!registered) {
      registered = true;
      run(ws, onConnect.get(room) ?? []);
    }
  });
  ws.on('close', (code, reason) => {
    log({ room, conn, event: 'close', code, reason: reason.toString() });
    endRoom(room, ws);
  });
}

function serveJoiner(ws, room) {
  const r = rooms.get(room);
  // The room ended while the joiner's handshake was under way.
  if (!r) return ws.close(1000, 'room ended');
  const conn = ++connections;
  const client = nextClient;
  nextClient = nextClient === 0xffffffff ? 1 : nextClient + 1;
  r.joiners.set(client, ws);
  log({ room, conn, client, event: 'join' });
  r.host.send(relayFrame(1, client), { binary: true });
  ws.on('message', (data, binary) => {
    log({ room, conn, client, event: 'join-binary', hex: Buffer.from(data).toString('hex') });
    if (binary && !ws.ended) r.host.send(relayFrame(0, client, Buffer.from(data)), { binary: true });
  });
  ws.on('close', (code, reason) => {
    log({ room, conn, client, event: 'join-close', code, reason: reason.toString() });
    r.joiners.delete(client);
    // A joiner the host dropped, or one of a room that ended, is no news to the host.
    if (!ws.ended && rooms.get(room) === r) r.host.send(relayFrame(2, client), { binary: true });
  });
}

const hostPath = /^\/live\/relay\/host\//;
const joinPath = /^\/live\/relay\/join\/(.*)$/;

// A joiner is taken only into a room with a host and room for one more.
function admit(info, answer) {
  const join = carriesJoiners && joinPath.exec(info.req.url);
  if (!join) return answer(true);
  const r = rooms.get(join[1]);
  const status = !r ? 404 : r.joiners.size >= maxClients ? 503 : 0;
  if (!status) return answer(true);
  log({ room: join[1], event: 'join-refused', status });
  answer(false, status);
}

function serve(server) {
  const wss = new WebSocketServer(carriesJoiners ? { server, verifyClient: admit } : { server });
  wss.on('connection', (ws, request) => {
    const join = carriesJoiners && joinPath.exec(request.url);
    if (join) serveJoiner(ws, join[1]);
    else serveHost(ws, request.url.replace(hostPath, ''));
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
// A site's other addresses are none of the relay's business; nothing is left waiting on them.
if (carriesJoiners) {
  plain.on('request', (request, response) => {
    log({ event: 'http', method: request.method, path: request.url });
    response.writeHead(404).end();
  });
}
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
