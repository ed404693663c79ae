// Two (or more) real `tarnwell serve` for the sharing tests, and a panel
// client per daemon over its WebSocket (npm `ws` from tests/peers).
//
//   const d = await startDaemon({ exe, root, name: 'host', acpAgent });
//   const c = await Client.connect(d);          // announces "shared", English
//   const state = await c.call('share.state', {});
//   await c.until((e) => e.type === 'share_changed' && e.share?.stage === 'open' ? e.share : undefined);
//   c.close(); await d.stop();
//
// Each daemon gets its own folder under `root` (home, data, a work folder),
// a loopback panel port of the kernel's choosing, a panel password and,
// when `acpAgent` is given, the ACP test agent as provider "testagent";
// `env` adds to its environment (TW_RELAY_URL). The daemon's standard error
// goes to `<folder>/serve.log`, its own log to `daemon.log` in its data
// folder. Everything the module starts is stopped by `stop()` (SIGTERM, then
// SIGKILL after 10 s); `crash()` kills it with SIGKILL and `restart()` starts
// it again on the same folders and panel port; `startDaemon` again on the
// same `root` and `name` starts it again on the same data folder.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(new URL('../peers/package.json', import.meta.url));
const WebSocket = require('ws');

export const PASSWORD = 'a long enough password';

const here = path.dirname(fileURLToPath(import.meta.url));

// The ACP test agent of tests/peers, for `startDaemon({ acpAgent })`.
export const ACP_AGENT = path.join(here, '..', 'peers', 'acp-test-agent.mjs');

// Grants with every capability off.
export const OFF = { read: 'off', edit: 'off', command: 'off', git: 'off', delete: 'off', network: 'off', screen: 'off' };

export const expect = (cond, what) => {
  if (!cond) throw new Error(what);
};

// Prints where a script failed and every daemon's log, and marks the run failed.
export function reportFailure(step, daemons, why) {
  process.stdout.write(`FAILED at ${step}: ${why}\n`);
  for (const d of daemons) process.stdout.write(`---- ${d.name} log ----\n${d.log()}\n`);
  process.exitCode = 1;
}

// A loopback TCP port nobody uses right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.on('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.on('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Rows of `sql` on a daemon's database as `sqlite3 -json` prints them.
export function dbQuery(daemon, sql) {
  const r = spawnSync('sqlite3', ['-json', path.join(daemon.data, 'tarnwell.db'), sql], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3 on ${daemon.name}: ${r.stderr}`);
  return r.stdout.trim() ? JSON.parse(r.stdout) : [];
}

// One daemon's share log of session `id` as `sqlite3 -json` prints it, with
// the log identity: the input of share-crypto.mjs's walker.
export function storedLog(daemon, id) {
  if (!/^[0-9a-f-]{36}$/.test(id)) throw new Error(`session id ${id}`);
  const identity = dbQuery(daemon, `SELECT state FROM share_session WHERE id = '${id}'`);
  if (identity.length !== 1) throw new Error(`${daemon.name}: no log identity of ${id}`);
  return { session_id: id, identity: identity[0].state,
           rows: dbQuery(daemon, `SELECT * FROM share_log WHERE session_id = '${id}' ORDER BY seq`) };
}

// share-crypto.mjs (tests/peers, @noble) walks each stored log:
// [{ intact, bad_seq }], bad_seq the stored seq of the first row that fails.
export function walkLogs(logs) {
  const r = spawnSync(process.execPath, [path.join(here, '..', 'peers', 'share-crypto.mjs')], {
    input: JSON.stringify({ logs }),
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`share-crypto.mjs: ${r.stderr}`);
  return JSON.parse(r.stdout).logs;
}

// Starts one daemon; resolves once its panel port accepts (at most 60 s).
export async function startDaemon({ exe, root, name, acpAgent, extraConfig = '', env: extraEnv = {} }) {
  const dir = path.join(root, name);
  const home = path.join(dir, 'home');
  const data = path.join(dir, 'data');
  const work = path.join(dir, 'work');
  for (const d of [home, work]) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.chmodSync(data, 0o700);
  const port = await freePort();
  let config = `listen = "127.0.0.1:${port}"\nshort_names_model = false\nauto_update = false\n`;
  if (acpAgent) {
    config +=
      `\n[[providers.acp]]\nid = "testagent"\nname = "Test agent"\n` +
      `command = ${JSON.stringify(process.execPath)}\nargs = [${JSON.stringify(acpAgent)}]\n`;
  }
  config += extraConfig;
  fs.writeFileSync(path.join(data, 'config.toml'), config, { mode: 0o600 });
  const env = { ...process.env, ...extraEnv, HOME: home, TARNWELL_HOME: data };
  const set = spawnSync(exe, ['set-password', '--stdin'], { env, input: `${PASSWORD}\n` });
  if (set.status !== 0) throw new Error(`set-password failed: ${set.stderr}`);
  const base = `http://127.0.0.1:${port}`;
  let child = null;
  let exited = null;
  let gone = null;  // resolves with `exited`

  // Runs `serve` (appending to serve.log) and waits for the panel port.
  const launch = async (flags) => {
    const log = fs.openSync(path.join(dir, 'serve.log'), flags);
    child = spawn(exe, ['serve'], { env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    exited = null;
    gone = new Promise((resolve) =>
      child.on('exit', (code, signal) => {
        exited = { code, signal };
        resolve(exited);
      }));
    for (let i = 0; ; i++) {
      if (exited) throw new Error(`${name}: the daemon exited (${JSON.stringify(exited)}); see ${dir}/serve.log`);
      if (await accepts(port)) break;
      if (i > 3000) throw new Error(`${name}: the daemon did not start listening`);
      await sleep(20);
    }
  };
  await launch('a');

  const readLog = (file) => {
    try {
      return fs.readFileSync(file, 'utf8');
    } catch {
      return '';
    }
  };
  return {
    name,
    dir,
    home,
    data,
    work,
    base,
    password: PASSWORD,
    // serve.log, then the daemon's own log.
    log: () => `${readLog(path.join(dir, 'serve.log'))}${readLog(path.join(data, 'daemon.log'))}`,
    // The daemon's own log alone.
    daemonLog: () => readLog(path.join(data, 'daemon.log')),
    // The process id of the running daemon.
    pid: () => child.pid,
    // Stops it at once without waiting (for a script that is about to exit).
    kill() {
      if (!exited) child.kill('SIGKILL');
    },
    // Kills it with SIGKILL (no shutdown at all); resolves once it is gone.
    async crash() {
      if (!exited) child.kill('SIGKILL');
      return gone;
    },
    // Starts it again on the same folders, panel port and environment; resolves once it listens.
    async restart() {
      if (!exited) throw new Error(`${name}: still running`);
      await launch('a');
    },
    async stop() {
      if (exited) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      const how = await gone;
      clearTimeout(timer);
      return how;
    },
  };
}

// Takes a session from invitation to open between the host's client `h`
// and the guest's `g`, both confirming the digits and forgetting the
// computer; `mark` is told each step's name. Answers the session id.
export async function openSession(h, g, agentId, mark = () => {}) {
  mark('invite');
  const invited = await h.call('share.invite', { agent_id: agentId, grants: OFF, duration: 'hour' });
  mark('join');
  const joined = await g.call('share.join', { invite: invited.invite.uri });
  const id = joined.session_id;
  mark('verify');
  await h.share((s) => s && s.session_id === id && s.stage === 'verifying' && s.sas);
  await h.call('share.verify', { matches: true, remember: false });
  await g.call('share.verify', { matches: true, remember: false });
  mark('terms');
  const offered = await g.share((s) => s && s.session_id === id && s.stage === 'reviewing');
  await g.call('share.accept', { rules_version: offered.rules.version, grants: OFF });
  mark('open');
  await h.share((s) => s && s.session_id === id && s.stage === 'open');
  await g.share((s) => s && s.session_id === id && s.stage === 'open');
  return id;
}

// A panel client: signed in, on /ws, its features announced. Events are
// kept from the start; `until` waits for the first kept event `pick` maps
// to a value (then forgets the events up to it when `consume` is set).
export class Client {
  static async connect(daemon, { features = ['shared', 'acp'], language = 'en' } = {}) {
    const { base, password } = daemon;
    const login = await fetch(`${base}/api/auth/login`, {
      method: 'POST',
      headers: { Origin: base, 'Content-Type': 'application/json' },
      body: JSON.stringify({ password }),
    });
    if (login.status !== 204) throw new Error(`${daemon.name}: login answered ${login.status}`);
    const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
    const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/ws`, { headers: { Origin: base, Cookie: cookie } });
    const c = new Client(daemon.name, ws);
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    await c.until((e) => (e.type === 'hello' ? e : undefined));
    await c.call('client.features', { language, features });
    return c;
  }

  constructor(name, ws) {
    this.name = name;
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.waiters = new Set();
    ws.on('message', (data) => {
      const frame = JSON.parse(data.toString());
      if (frame.kind === 'event') {
        this.events.push(frame.event);
        for (const w of [...this.waiters]) w();
      } else if (this.pending.has(frame.id)) {
        const { resolve, reject } = this.pending.get(frame.id);
        this.pending.delete(frame.id);
        if (frame.kind === 'error') reject(new Error(`${frame.error.code} ${frame.error.message}`));
        else resolve(frame.result);
      }
    });
    ws.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error(`${name}: websocket closed`));
      this.pending.clear();
    });
  }

  // One request; rejects with "<code> <message>".
  call(method, params = {}) {
    return new Promise((resolve, reject) => {
      const id = this.nextId++;
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  until(pick, { timeoutMs = 30_000, what = 'an event' } = {}) {
    return new Promise((resolve, reject) => {
      const look = () => {
        for (const e of this.events) {
          const v = pick(e);
          if (v !== undefined) {
            this.waiters.delete(look);
            clearTimeout(timer);
            resolve(v);
            return;
          }
        }
      };
      const timer = setTimeout(() => {
        this.waiters.delete(look);
        reject(new Error(`${this.name}: no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.add(look);
      look();
    });
  }

  // The first `share_changed` snapshot that `test` accepts (null: dismissed).
  share(test, what = 'shared session change') {
    return this.until((e) => (e.type === 'share_changed' && test(e.share ?? null) ? e.share ?? null : undefined), {
      what,
    });
  }

  // Forgets the events kept so far.
  forget() {
    this.events = [];
  }

  close() {
    this.ws.removeAllListeners('close');
    this.ws.close();
  }
}
