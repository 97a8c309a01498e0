// Render-link peers on npm's `ws`, for both ends of a link.
//
//   serve <file> <mode>...   one WebSocket server on 127.0.0.1 per mode, for the connecting
//                            side; "mode port" lines go to <file> once all listen.
//   dial <url> <mode>        one client that connects to a node, for the node's side.
//
// Modes (what the peer does once the link is up):
//   done      closes with 1000 "done"
//   nostatus  closes without a status code
//   fin       ends the TCP stream without a close frame
//   rst       resets the TCP connection
//   big       sends 10 bytes, then 8,388,608 bytes, then 8,388,609 bytes
//   hold      keeps the link open
// Either side prints one line per event: "open", "message <length>",
// "close <code> <reason>", "refused <status>", "error <text>".
import fs from 'node:fs';
import http from 'node:http';
import { WebSocket, WebSocketServer } from 'ws';

const say = (line) => process.stdout.write(line + '\n');
const mib8 = 8 * 1024 * 1024;

function behave(mode, ws) {
  ws.on('message', (data) => say(`message ${data.length}`));
  ws.on('close', (code, reason) => say(`close ${code} ${reason.toString()}`));
  if (mode === 'done') ws.close(1000, 'done');
  else if (mode === 'nostatus') ws.close();
  else if (mode === 'fin') ws._socket.end();
  else if (mode === 'rst') ws._socket.resetAndDestroy();
  else if (mode === 'big') {
    ws.send(Buffer.alloc(10, 1));
    ws.send(Buffer.alloc(mib8, 2));
    ws.send(Buffer.alloc(mib8 + 1, 3));
  }
}

const [command, ...rest] = process.argv.slice(2);
if (command === 'serve') {
  const [out, ...modes] = rest;
  const lines = [];
  await Promise.all(modes.map((mode) => new Promise((resolve) => {
    const server = http.createServer();
    const wss = new WebSocketServer({ server });
    wss.on('connection', (ws) => behave(mode, ws));
    server.listen(0, '127.0.0.1', () => {
      lines.push(`${mode} ${server.address().port}`);
      resolve();
    });
  })));
  fs.writeFileSync(`${out}.tmp`, lines.join('\n') + '\n');
  fs.renameSync(`${out}.tmp`, out);
} else {
  const [url, mode] = rest;
  const ws = new WebSocket(url);
  ws.on('open', () => {
    say('open');
    behave(mode, ws);
  });
  ws.on('unexpected-response', (req, res) => {
    say(`refused ${res.statusCode}`);
    process.exit(0);
  });
  ws.on('error', (e) => say(`error ${e.message}`));
}
