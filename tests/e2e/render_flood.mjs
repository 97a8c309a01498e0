// A render node's peer that sends without pause: connects to the node's address (the first
// argument) and sends the second argument's count of messages of the third's size, message
// i filled with the byte i & 255, each once the one before has gone to the socket. Prints
// "open", then "sent <n>" after each message, then "done"; stays connected until killed.
import { WebSocket } from 'ws';

const [url, count, size] = process.argv.slice(2).map((a, i) => (i === 0 ? a : Number(a)));
const say = (line) => process.stdout.write(line + '\n');
const ws = new WebSocket(url);
ws.on('error', (e) => say(`error ${e.message}`));
ws.on('open', async () => {
  say('open');
  for (let i = 0; i < count; i++) {
    await new Promise((done, failed) => ws.send(Buffer.alloc(size, i & 255), (e) => (e ? failed(e) : done())));
    say(`sent ${i + 1}`);
  }
  say('done');
});
