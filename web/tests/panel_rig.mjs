// What the panel's browser tests and benchmark share: chromium and
// playwright-core (tests/peers) found or skipped, a real `tarnwell serve` in
// a scratch home with a recording xdg-open, and waiting on a condition.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const SKIP = 77;

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

export const chromiumPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
if (!chromiumPath) skip('chromium is not installed (scripts/install-deps adds it)');
export let chromium;
try {
  const require = createRequire(path.join(here, '../../tests/peers/package.json'));
  ({ chromium } = require('playwright-core'));
} catch {
  skip('playwright-core is not installed (run scripts/install-peers)');
}

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

// Waits (real time) until `probe` answers truthy; the answer, or an error naming `what`.
export async function until(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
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

// A daemon in a scratch home with a recording xdg-open on its PATH.
export class Daemon {
  // `extraConfig`: lines added to the daemon's config.toml.
  constructor(exe, extraConfig = '') {
    this.exe = exe;
    this.extraConfig = extraConfig;
  }
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-panel-'));
    this.data = path.join(this.dir, 'data');
    fs.mkdirSync(path.join(this.dir, 'bin'));
    fs.mkdirSync(this.data, { mode: 0o700 });
    // The opener is given a page that forwards the browser to the panel; it
    // keeps the address the page forwards to.
    fs.writeFileSync(path.join(this.dir, 'bin', 'xdg-open'),
      '#!/bin/sh\nsed -n \'s/.*content="0;url=\\([^"]*\\)".*/\\1/p\' "${1#file://}" >> "$(dirname "$0")/opened"\n',
      { mode: 0o700 });
    this.port = await freePort();
    fs.writeFileSync(path.join(this.data, 'config.toml'), `listen = "127.0.0.1:${this.port}"\n${this.extraConfig}`, { mode: 0o600 });
    this.env = { ...process.env, HOME: this.dir, TARNWELL_HOME: this.data, PATH: `${path.join(this.dir, 'bin')}:${process.env.PATH}` };
    this.proc = spawn(this.exe, ['serve'], { env: this.env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.log = '';
    this.proc.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((r) => this.proc.on('exit', r));
    await until('the daemon to listen', () => new Promise((r) => {
      const c = net.connect(this.port, '127.0.0.1', () => { c.end(); r(true); });
      c.on('error', () => r(false));
    }), 30000);
    this.base = `http://127.0.0.1:${this.port}`;
  }
  run(args, input = '') {
    return execFileSync(this.exe, args, { env: this.env, input, encoding: 'utf8' });
  }
  setPassword(pw) { this.run(['set-password', '--stdin'], `${pw}\n`); }
  // `tarnwell open`: the address the recording xdg-open received.
  openAddress() {
    this.run(['open']);
    const lines = fs.readFileSync(path.join(this.dir, 'bin', 'opened'), 'utf8').trim().split('\n');
    return lines[lines.length - 1];
  }
  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      await this.exited;
    }
  }
  cleanup() { fs.rmSync(this.dir, { recursive: true, force: true }); }
  // Whether GET /ws upgrades to a WebSocket for a signed-in client.
  async answersWebSocket(password) {
    const login = await fetch(`${this.base}/api/auth/login`, {
      method: 'POST', headers: { origin: this.base, 'content-type': 'application/json' }, body: JSON.stringify({ password }) });
    const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
    return await new Promise((resolve) => {
      const c = net.connect(this.port, '127.0.0.1', () => {
        c.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\nOrigin: ${this.base}\r\nCookie: ${cookie}\r\n` +
                'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
      });
      let head = '';
      c.on('data', (d) => {
        head += d;
        if (head.includes('\r\n')) {
          c.destroy();
          resolve(head.startsWith('HTTP/1.1 101'));
        }
      });
      c.on('error', () => resolve(false));
    });
  }
}

// Installs the page clock on `context` before it has a page, paused at
// `time`. A clock installed on a page that exists runs on real time until
// the pause reaches it, and a pause that comes later than its own target
// (a busy machine between the two calls) fails with "Cannot fast-forward
// to the past". Installed on a context without pages, the clock is only
// recorded, and every page the context opens starts from the record,
// standing exactly at `time`.
export async function pausedClock(context, time) {
  check(context.pages().length === 0, 'the clock is installed before the context has a page');
  await context.clock.install({ time });
  await context.clock.pauseAt(time);
}

export async function launch() {
  return await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] });
}

// Runs `cases[caseName](browser, daemon)` against a fresh daemon and exits:
// 0 passed, 1 failed (with the daemon's log), 77 skipped. `browser` is
// null when `withBrowser` is false (the case launches its own).
export async function runCase(cases, caseName, daemon, withBrowser = true) {
  if (!cases[caseName]) {
    console.error(`unknown case ${caseName}; cases: ${Object.keys(cases).join(' ')}`);
    process.exit(1);
  }
  let browser = null;
  let failed = false;
  try {
    // The daemon and the browser come up side by side.
    const launched = withBrowser ? launch() : Promise.resolve(null);
    try {
      await daemon.start();
    } finally {
      browser = await launched;  // closed below, whatever the daemon did
    }
    await cases[caseName](browser, daemon);
    console.log(`ok: ${caseName}`);
  } catch (e) {
    failed = true;
    console.error(`FAILED ${caseName}: ${e.stack || e}`);
    if (daemon.log) console.error(`daemon log:\n${daemon.log.slice(-4000)}`);
  } finally {
    if (browser) await browser.close();
    await daemon.stop().catch(() => {});
    daemon.cleanup();
  }
  process.exit(failed ? 1 : 0);
}
