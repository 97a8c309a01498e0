// A wss:// echo peer for the live WebSocket client: node ws_tls_echo.mjs <cert> <key>. Prints its
// port once listening; echoes every binary message; a message "close" is answered by a close
// frame with code 4000 and the reason "bye".
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { WebSocketServer } from 'ws';

const [cert, key] = process.argv.slice(2);
const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) });
const wss = new WebSocketServer({ server });
wss.on('connection', (ws) => {
  ws.on('message', (data, binary) => {
    if (!binary) return;
    if (data.toString() === 'close') ws.close(4000, 'bye');
    else ws.send(data, { binary: true });
  });
});
server.listen(0, '127.0.0.1', () => {
  console.log(server.address().port);
});
process.on('SIGTERM', () => process.exit(0));
