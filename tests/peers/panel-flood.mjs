// Panel clients on npm `ws` that go away with requests unanswered, against a
// running daemon; then one more client that must still be served.
//
//   node panel-flood.mjs <port> <cookie> <count> < requests.json
//
// requests.json is {"each":[{method, params}...],"flood":[...]}. For each
// entry of `each` one client opens /ws, sends that request once and drops
// its socket at once; for each entry of `flood` a client that does not read
// pipelines `count` copies of it and drops its socket. Prints one JSON object:
//
//   {"dropped":<clients>,"after":<the answer frame to server.info>}
import WebSocket from 'ws';

const [port, cookie, countText] = process.argv.slice(2);
const count = Number(countText);
const url = `ws://127.0.0.1:${port}/ws`;
const headers = { Origin: `http://127.0.0.1:${port}`, Cookie: cookie };

const fail = (why) => {
  process.stderr.write(`${why}\n`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 100000).unref();

let input = '';
for await (const chunk of process.stdin) input += chunk;
const requests = JSON.parse(input);

// `onMessage` is attached at once: a text may arrive with the 101 answer.
function open(onMessage = () => {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers });
    ws.on('message', (data) => onMessage(ws, data));
    ws.on('open', () => resolve(ws));
    ws.on('unexpected-response', (_req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
    ws.on('error', reject);
  });
}

// Sends `n` copies of the request and drops the socket without a Close,
// never reading what came back.
async function drop(request, n) {
  const ws = await open();
  ws.on('error', () => {});
  ws.pause();
  const text = (id) => JSON.stringify({ id, method: request.method, params: request.params });
  for (let id = 1; id <= n; ++id) ws.send(text(id));
  ws.terminate();
}

let dropped = 0;
for (const r of requests.each) {
  await drop(r, 1);
  ++dropped;
}
for (const r of requests.flood) {
  await drop(r, count);
  ++dropped;
}

// A fresh client is answered.
let answered;
const after = new Promise((resolve) => { answered = resolve; });
const ws = await open((socket, data) => {
  const frame = JSON.parse(data.toString('utf8'));
  if (frame.kind === 'event' && frame.event.type === 'hello')
    socket.send(JSON.stringify({ id: 7, method: 'server.info', params: {} }));
  else if (frame.id === 7)
    answered(frame);
});
const answer = await after;
ws.close(1000);
process.stdout.write(`${JSON.stringify({ dropped, after: answer })}\n`);
process.exit(0);
