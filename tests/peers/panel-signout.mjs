// A signed-in panel client on npm `ws` that keeps asking while the test ends
// its sign-in from outside.
//
//   node panel-signout.mjs <port> <cookie>
//
// Opens /ws, asks server.info once and prints "open" when answered; then asks
// again every 50 ms until the daemon closes the socket, and prints one JSON
// object: {"code":<close code>,"reason":<close reason>,"answers":<answers>}.
import WebSocket from 'ws';

const [port, cookie] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, {
  headers: { Origin: `http://127.0.0.1:${port}`, Cookie: cookie },
});

const fail = (why) => {
  process.stderr.write(`${why}\n`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 30000).unref();

let id = 0;
let answers = 0;
let asking = null;
const ask = () => ws.send(JSON.stringify({ id: ++id, method: 'server.info', params: {} }));
ws.on('unexpected-response', (_req, res) => fail(`upgrade refused: ${res.statusCode}`));
ws.on('error', (e) => fail(e.message));
ws.on('message', (data) => {
  const frame = JSON.parse(data.toString('utf8'));
  if (frame.kind === 'event') {
    if (frame.event.type === 'hello') ask();
    return;
  }
  ++answers;
  if (!asking) {
    process.stdout.write('open\n');
    asking = setInterval(() => { if (ws.readyState === WebSocket.OPEN) ask(); }, 50);
  }
});
ws.on('close', (code, reason) => {
  clearInterval(asking);
  process.stdout.write(`${JSON.stringify({ code, reason: reason.toString('utf8'), answers })}\n`);
  process.exit(0);
});
