// A panel client of a running daemon over its WebSocket, with npm `ws`:
// signs in with the password, opens /ws, takes the hello, lists providers,
// creates a Claude agent in a folder, follows its timeline, sends a message,
// allows the permission request it makes with its digest, waits for the
// turn's end and fetches the timeline. Prints one JSON object with what it
// saw; exits 1 (the reason on stderr) when a step fails or 90 s pass.
//
//   node panel-agent.mjs <base url> <password> <work folder>
import WebSocket from 'ws';

const [base, password, work] = process.argv.slice(2);
const fail = (why) => {
  process.stderr.write(`client: ${why}\n`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 90_000).unref();

const login = await fetch(`${base}/api/auth/login`, {
  method: 'POST',
  headers: { Origin: base, 'Content-Type': 'application/json' },
  body: JSON.stringify({ password }),
});
if (login.status !== 204) fail(`login answered ${login.status}`);
const cookie = (login.headers.get('set-cookie') || '').split(';')[0];

const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/ws`, { headers: { Origin: base, Cookie: cookie } });
ws.on('error', (e) => fail(`websocket: ${e.message}`));
ws.on('close', (code) => fail(`websocket closed (${code})`));

let nextId = 1;
const pending = new Map();
const events = [];
const waiters = [];
ws.on('message', (data) => {
  const frame = JSON.parse(data.toString());
  if (frame.kind === 'event') {
    events.push(frame.event);
    for (const w of [...waiters]) w();
  } else if (pending.has(frame.id)) {
    const { resolve, reject } = pending.get(frame.id);
    pending.delete(frame.id);
    if (frame.kind === 'error') reject(new Error(`${frame.error.code} ${frame.error.message}`));
    else resolve(frame.result);
  }
});
const call = (method, params) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, method, params }));
  }).catch((e) => fail(`${method}: ${e.message}`));
// The first event (from the start of the session) that `pick` maps to a value.
const until = (pick) =>
  new Promise((resolve) => {
    const look = () => {
      for (const e of events) {
        const v = pick(e);
        if (v !== undefined) {
          waiters.splice(waiters.indexOf(look), 1);
          resolve(v);
          return;
        }
      }
    };
    waiters.push(look);
    look();
  });
const items = (e) => (e.type === 'timeline' ? e.items : []);

const hello = await until((e) => (e.type === 'hello' ? e.info : undefined));
const providers = await call('providers.list', {});
const agent = await call('agents.create', {
  spec: { provider: 'claude', cwd: work, mode: 'ask' },
  client_request_id: 'req-1',
});
const subscribed = await call('timeline.subscribe', { agent_id: agent.id });
const sent = await call('agents.send', { agent_id: agent.id, text: 'make the file', client_message_id: 'm1' });

const asked = await until((e) => items(e).find((i) => i.kind.type === 'permission' && !i.kind.resolution)?.kind);
const responded = await call('agents.respond', {
  agent_id: agent.id,
  request_id: asked.request_id,
  decision: { decision: 'allow' },
  digest: asked.digest,
});
await until((e) => items(e).find((i) => i.kind.type === 'turn_ended'));
const page = await call('timeline.fetch', { agent_id: agent.id });

// Each streamed text rebuilt from its deltas: the delta goes at its offset.
const rebuilt = {};
let deltas = 0;
for (const e of events) {
  if (e.type !== 'text_delta' || e.agent_id !== agent.id) continue;
  const text = rebuilt[e.item_id] ?? '';
  if (Buffer.byteLength(text) < e.offset) fail(`delta of ${e.item_id} at ${e.offset} after a gap`);
  rebuilt[e.item_id] = Buffer.from(text).subarray(0, e.offset).toString() + e.delta;
  deltas++;
}

process.stdout.write(
  JSON.stringify({
    protocol: hello.protocol,
    providers: providers.map((p) => ({ provider: p.provider, installed: p.installed })),
    agent_id: agent.id,
    subscribed_items: subscribed.items.length,
    queued: sent.queued,
    asked: { title: asked.title, tool_name: asked.tool_name, has_digest: typeof asked.digest === 'string' },
    responded,
    deltas,
    rebuilt,
    items: page.items,
  }) + '\n',
);
ws.removeAllListeners('close');
ws.close();
process.exit(0);
