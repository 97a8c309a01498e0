// WebSocket peers for join transports, on npm's `ws`: one server on 127.0.0.1 per mode, whose
// ports go to the file named first as "mode port" lines once all listen.
//   bye       closes with 4000 "bye" at once
//   nostatus  closes without a status code
//   fin       ends the TCP stream without a close frame
//   rst       resets the TCP connection
//   echo      sends every binary message back; a text message is answered "text"
//   drain     sends 8 binary messages of 1 MiB (byte i in message i), then closes 1000 "done"
//   silent    a plain TCP listener that never answers
//   tls       echo over TLS with the certificate and key named after the file (cert.pem, key.pem)
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { WebSocketServer } from 'ws';

const [out, ...modes] = process.argv.slice(2);
const lines = [];

function behave(mode, ws) {
  if (mode === 'bye') ws.close(4000, 'bye');
  else if (mode === 'nostatus') ws.close();
  else if (mode === 'fin') ws._socket.end();
  else if (mode === 'rst') ws._socket.resetAndDestroy();
  else if (mode === 'drain') {
    for (let i = 0; i < 8; i++) ws.send(Buffer.alloc(1 << 20, i));
    ws.close(1000, 'done');
  } else {
    ws.on('message', (data, binary) => ws.send(binary ? data : 'text', { binary }));
  }
}

function listen(server, mode) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    lines.push(`${mode} ${server.address().port}`);
    resolve();
  }));
}

const servers = [];
for (const mode of modes) {
  if (mode === 'silent') {
    const held = [];
    const server = net.createServer((socket) => held.push(socket));
    servers.push(listen(server, mode));
    continue;
  }
  const server = mode === 'tls'
    ? https.createServer({ cert: fs.readFileSync(`${out}.cert.pem`), key: fs.readFileSync(`${out}.key.pem`) })
    : http.createServer();
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws) => behave(mode, ws));
  servers.push(listen(server, mode));
}
await Promise.all(servers);
fs.writeFileSync(`${out}.tmp`, lines.join('\n') + '\n');
fs.renameSync(`${out}.tmp`, out);
