// One RPC request from a panel client on npm `ws` over GET /ws of a running
// daemon, with the panel session's cookie. Prints the answer frame to the
// request's `id` (or {"error":text} when the socket fails or closes first):
//
//   node panel-call.mjs <port> <cookie> <request json>
import WebSocket from 'ws';

const [port, cookie, request] = process.argv.slice(2);
const id = JSON.parse(request).id;
const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, {
  headers: { Origin: `http://127.0.0.1:${port}`, Cookie: cookie },
});
const done = (text) => {
  process.stdout.write(text + '\n');
  ws.terminate();
  process.exit(0);
};
setTimeout(() => done(JSON.stringify({ error: 'timeout' })), 15000);
ws.on('open', () => ws.send(request));
ws.on('message', (data, binary) => {
  if (binary) return;
  const text = data.toString('utf8');
  if (JSON.parse(text).id === id) done(text);
});
ws.on('error', (e) => done(JSON.stringify({ error: String(e?.message ?? e) })));
ws.on('close', () => done(JSON.stringify({ error: 'closed' })));
