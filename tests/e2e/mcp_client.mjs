// An AI tool's side: the MCP SDK's client over its Streamable HTTP transport, finding the
// server and its token through the address file named by the first argument. Prints one
// JSON object: the tools, the echo tool's answer, every HTTP exchange (method, status,
// body) and the milliseconds from the start of `initialize` to the tool's answer, or the
// error that ended the attempt.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const connect = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const exchanges = [];
const recording = async (url, init) => {
  const response = await fetch(url, init);
  const json = (response.headers.get('content-type') || '').startsWith('application/json');
  exchanges.push({
    method: (init && init.method) || 'GET',
    status: response.status,
    body: json ? await response.clone().text() : ''
  });
  return response;
};
const transport = new StreamableHTTPClientTransport(new URL(connect.url), {
  requestInit: { headers: { Authorization: `Bearer ${connect.token}` } },
  fetch: recording
});
const client = new Client({ name: 'e2e client', version: '1.0.0' });
const out = { exchanges };
try {
  const began = performance.now();
  await client.connect(transport);
  out.session = transport.sessionId;
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  out.answer = await client.callTool({ name: 'echo', arguments: { text: 'hello, hub' } });
  out.elapsedMs = performance.now() - began;
  await transport.terminateSession();
  out.ended = transport.sessionId === undefined;
} catch (e) {
  out.error = String(e && e.message);
}
await client.close().catch(() => {});
process.stdout.write(JSON.stringify(out));
