// The benchmark's client: `node client.mjs <url> <token> <calls> <clients>`. Each client
// keeps one connection alive, initializes a session, then sends <calls> tools/call
// requests one after the other; the clients run side by side. Prints {callsPerSecond}.
import http from 'node:http';

const [url, token, calls, clients] = [process.argv[2], process.argv[3], Number(process.argv[4]), Number(process.argv[5])];
const target = new URL(url);

function post(agent, message, session) {
  const body = JSON.stringify(message);
  const headers = {
    'Content-Type': 'application/json',
    'Accept': 'application/json, text/event-stream',
    'Authorization': `Bearer ${token}`,
    'Content-Length': Buffer.byteLength(body)
  };
  if (session) headers['Mcp-Session-Id'] = session;
  return new Promise((resolve, reject) => {
    const req = http.request({ host: target.hostname, port: target.port, path: target.pathname, method: 'POST',
                               agent, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, session: res.headers['mcp-session-id'], text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function client() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const init = await post(agent, { jsonrpc: '2.0', id: 0, method: 'initialize',
                                   params: { protocolVersion: '2025-06-18', capabilities: {},
                                             clientInfo: { name: 'bench', version: '1' } } });
  if (init.status !== 200) throw new Error(`initialize: ${init.status} ${init.text}`);
  for (let i = 1; i <= calls; i++) {
    const r = await post(agent, { jsonrpc: '2.0', id: i, method: 'tools/call',
                                  params: { name: 'echo', arguments: { text: 'call ' + i } } }, init.session);
    if (r.status !== 200 || !r.text.includes('call ' + i)) throw new Error(`call ${i}: ${r.status} ${r.text}`);
  }
  agent.destroy();
}

const started = process.hrtime.bigint();
await Promise.all(Array.from({ length: clients }, client));
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
process.stdout.write(JSON.stringify({ callsPerSecond: (calls * clients) / seconds }));
