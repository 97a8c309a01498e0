// A direct loopback HTTP echo with Node's own http module: answers each JSON-RPC message as
// the benchmark's hub page does. Prints its port, then serves until killed.
import http from 'node:http';

const server = http.createServer((req, res) => {
  let text = '';
  req.setEncoding('utf8');
  req.on('data', (c) => { text += c; });
  req.on('end', () => {
    const { id, method, params } = JSON.parse(text);
    const answer = method === 'tools/call'
      ? { jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: params.arguments.text }] } }
      : { jsonrpc: '2.0', id, result: { protocolVersion: '2025-06-18', capabilities: { tools: {} } } };
    res.writeHead(200, { 'Content-Type': 'application/json', 'Mcp-Session-Id': 'echo' });
    res.end(JSON.stringify(answer));
  });
});
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => process.stdout.write(server.address().port + '\n'));
