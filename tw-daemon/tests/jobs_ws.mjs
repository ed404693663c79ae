// The job methods end to end: a real `tarnwell serve` in a scratch home, a
// panel client on npm `ws` (tests/peers) signed in with a password. Saving a
// job announces it; running `echo hi` announces the run running, then its
// end with the output, then the job with that run as its last.
//   node jobs_ws.mjs TARNWELL_BINARY
// Exit 0 passed, 1 failed, 77 skipped (npm ws missing).
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
let WebSocket;
try {
  WebSocket = createRequire(path.join(here, '../../tests/peers/package.json'))('ws');
} catch {
  console.log('SKIP: npm ws is not installed (scripts/install-peers)');
  process.exit(77);
}

const [exe] = process.argv.slice(2);
const PASSWORD = 'a long enough password';

function check(cond, message) {
  if (!cond) throw new Error(message);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

async function until(what, probe, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-jobs-ws-'));
const data = path.join(dir, 'data');
fs.mkdirSync(data, { mode: 0o700 });
const port = await freePort();
fs.writeFileSync(path.join(data, 'config.toml'), `listen = "127.0.0.1:${port}"\n`, { mode: 0o600 });
const env = { ...process.env, HOME: dir, TARNWELL_HOME: data };
const daemon = spawn(exe, ['serve'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let log = '';
daemon.stderr.on('data', (d) => { log += d; });
const exited = new Promise((r) => daemon.on('exit', r));
let failed = false;
let ws = null;
try {
  const base = `http://127.0.0.1:${port}`;
  await until('the daemon to listen', () => new Promise((r) => {
    const c = net.connect(port, '127.0.0.1', () => { c.end(); r(true); });
    c.on('error', () => r(false));
  }), 30000);
  execFileSync(exe, ['set-password', '--stdin'], { env, input: `${PASSWORD}\n` });
  const login = await fetch(`${base}/api/auth/login`, {
    method: 'POST', headers: { origin: base, 'content-type': 'application/json' }, body: JSON.stringify({ password: PASSWORD }) });
  check(login.status === 204, `login answered ${login.status}`);
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];

  ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { headers: { Origin: base, Cookie: cookie } });
  const frames = [];
  ws.on('message', (d, binary) => { if (!binary) frames.push(JSON.parse(d.toString('utf8'))); });
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  let nextId = 1;
  const call = async (method, params) => {
    const id = nextId++;
    ws.send(JSON.stringify({ id, method, params }));
    const answer = await until(`the answer to ${method}`, () => frames.find((f) => f.kind !== 'event' && f.id === id));
    check(answer.kind === 'response', `${method}: ${JSON.stringify(answer)}`);
    return answer.result;
  };
  const events = (type) => frames.filter((f) => f.kind === 'event' && f.event.type === type).map((f) => f.event);

  const job = await call('jobs.save', {
    spec: { name: 'greeting', enabled: true, schedule: { type: 'manual' }, action: { type: 'shell', command: 'echo hi' } } });
  check(typeof job.id === 'string' && job.id.length === 36, `saved ${JSON.stringify(job)}`);
  const upsert = await until('job_upsert', () => events('job_upsert').find((e) => e.job.id === job.id));
  check(upsert.job.spec.name === 'greeting', `job_upsert ${JSON.stringify(upsert)}`);

  const run = await call('jobs.run_now', { id: job.id });
  check(run.status === 'running' && run.trigger === 'manual' && run.job_id === job.id, `run ${JSON.stringify(run)}`);
  const ended = await until('the run to end', () => events('job_run_upsert').find((e) => e.run.id === run.id && e.run.status !== 'running'));
  check(ended.run.status === 'succeeded' && ended.run.output === 'hi\n' && ended.run.exit_code === 0,
        `ended ${JSON.stringify(ended.run)}`);
  // In order: the run running, its end, then the job carrying it.
  const order = frames.filter((f) => f.kind === 'event' && f.event.type.startsWith('job'))
    .map((f) => f.event)
    .filter((e) => (e.run && e.run.id === run.id) || (e.job && e.job.last_run && e.job.last_run.id === run.id));
  const firstRunning = order.findIndex((e) => e.run && e.run.status === 'running');
  const end = order.findIndex((e) => e.run && e.run.status === 'succeeded');
  await until('the job after its run', () => {
    const all = frames.filter((f) => f.kind === 'event' && f.event.type === 'job_upsert');
    return all.some((f) => f.event.job.last_run && f.event.job.last_run.status === 'succeeded');
  });
  const later = frames.filter((f) => f.kind === 'event').map((f) => f.event);
  const endAt = later.findIndex((e) => e.type === 'job_run_upsert' && e.run.id === run.id && e.run.status === 'succeeded');
  const jobAfter = later.findIndex((e, i) => i > endAt && e.type === 'job_upsert' && e.job.last_run && e.job.last_run.status === 'succeeded');
  check(firstRunning >= 0 && end > firstRunning, `events ${JSON.stringify(order)}`);
  check(jobAfter > endAt, `no job_upsert after the run's end: ${JSON.stringify(later)}`);
  const runs = await call('jobs.runs', { job_id: job.id });
  check(runs.length === 1 && runs[0].output === 'hi\n', `runs ${JSON.stringify(runs)}`);
  console.log('ok: jobs over ws');
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e.stack || e}`);
  console.error(`daemon log:\n${log.slice(-4000)}`);
} finally {
  if (ws) ws.terminate();
  if (daemon.exitCode === null) {
    daemon.kill('SIGTERM');
    await exited;
  }
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
