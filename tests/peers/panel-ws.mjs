// A panel client on npm `ws` against a running daemon: three upgrades of
// GET /ws (no Origin, no cookie, both), then on the open one the first
// message, a request and a malformed text. Prints one JSON object:
//
//   node panel-ws.mjs <port> <cookie>
//   {"no_origin":403,"no_cookie":401,"status":101,"headers":{...},"messages":[...]}
//
// `messages` holds the texts received, in order, until the answers to both
// sent texts (the request's `id` and `id` 0) have arrived.
import WebSocket from 'ws';

const [port, cookie] = process.argv.slice(2);
const url = `ws://127.0.0.1:${port}/ws`;
const origin = `http://127.0.0.1:${port}`;

// Resolves with the refused upgrade's status, or with the open socket and
// the 101 answer's headers.
function open(headers) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers });
    // Texts are kept from the first on: one may arrive with the 101 answer,
    // before a listener added after 'open' would hear it.
    ws.inbox = [];
    ws.on('message', (data, binary) => {
      if (binary) return;
      ws.inbox.push(data.toString('utf8'));
      if (ws.heard) ws.heard();
    });
    let upgrade = null;
    ws.on('upgrade', (res) => { upgrade = res.headers; });
    ws.on('unexpected-response', (_req, res) => {
      resolve({ status: res.statusCode });
      res.resume();
      ws.terminate();
    });
    ws.on('open', () => resolve({ status: 101, headers: upgrade, ws }));
    ws.on('error', (e) => reject(e));
  });
}

const fail = (why) => {
  process.stderr.write(`${why}\n`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 20000).unref();

const out = {};
out.no_origin = (await open({ Cookie: cookie })).status;
out.no_cookie = (await open({ Origin: origin })).status;
const both = await open({ Origin: origin, Cookie: cookie });
out.status = both.status;
if (both.status !== 101) {
  process.stdout.write(`${JSON.stringify(out)}\n`);
  process.exit(0);
}
out.headers = {};
for (const name of ['x-content-type-options', 'x-frame-options', 'referrer-policy', 'content-security-policy'])
  out.headers[name] = both.headers[name] ?? null;
out.messages = both.ws.inbox;
const answered = new Set();
let seen = 0;
let finished = false;
both.ws.heard = () => {
  for (; seen < out.messages.length; ++seen) {
    const text = out.messages[seen];
    let frame = null;
    try { frame = JSON.parse(text); } catch { fail(`not JSON: ${text}`); }
    if (seen === 0) {
      both.ws.send(JSON.stringify({ id: 41, method: 'server.info', params: {} }));
      both.ws.send('{"id":42,"method":');
      continue;
    }
    if (frame.kind === 'response' || frame.kind === 'error') answered.add(frame.id);
  }
  if (answered.has(41) && answered.has(0) && !finished) {
    finished = true;
    both.ws.close(1000);
    process.stdout.write(`${JSON.stringify(out)}\n`);
  }
};
both.ws.heard();
both.ws.on('close', () => process.exit(0));
