// Faults of a shared session between two real daemons, inside the network
// namespace of run.sh: the private address 10.254.0.1 taken away for longer
// than the endpoint's idle timeout and given back. Both sides see the link
// lost, the guest resumes it, the agent's replies written meanwhile reach
// the watch chat once and in order, and both share logs stay intact with
// `link_lost` and `link_back`. Then a second session whose guest is frozen
// (SIGSTOP) past the idle timeout and thawed (SIGCONT): it resumes the same
// way. After each, share-crypto.mjs (tests/peers, @noble) walks both
// databases' share logs and the lines each computer wrote read the same in
// both.
//
//   node faults.mjs <tarnwell executable>
//
// Prints "ok" and exits 0, or prints the failed step and both daemons' logs
// and exits 1. Gives up after 260 s.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ACP_AGENT, Client, expect, openSession, reportFailure, startDaemon, storedLog, walkLogs } from './harness.mjs';

const exe = process.argv[2];
const acpAgent = ACP_AGENT;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-share-faults-'));
const daemons = [];
let step = 'start';

const fail = (why) => reportFailure(step, daemons, why);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function ip(...args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr}`);
}

// Invitation to an open session; the session id.
const open = (h, g, agentId) => openSession(h, g, agentId, (s) => {
  step = s;
});

// The watch chat's items once `done` accepts them (at most 20 s).
async function watchItems(g, watch, done) {
  for (let i = 0; i < 200; i++) {
    const page = await g.call('timeline.fetch', { agent_id: watch });
    if (done(page.items)) return page.items;
    await sleep(100);
  }
  throw new Error('the watch chat never showed the expected items');
}

// The process id of the daemon whose data folder is `data`.
function pidOf(data) {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(pid)) continue;
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (cmd.includes('serve') && env.includes(`TARNWELL_HOME=${data}`)) return Number(pid);
    } catch {}
  }
  throw new Error(`no daemon runs on ${data}`);
}

// Both sides' share logs intact, each with one `link_lost` and one
// `link_back` of either side.
// The other side's lines come over the resumed link, so they may trail its
// `link_back` by a moment: asked again for up to 10 s.
async function logsKeepTheLoss(h, g, id) {
  for (const [c, name] of [[h, 'host'], [g, 'guest']]) {
    for (let i = 0; ; i++) {
      const log = await c.call('share.log', { session_id: id, filter: 'all' });
      const events = log.entries.map((e) => `${e.on}:${e.event}`);
      expect(log.intact, `${name} log not intact: ${JSON.stringify(log)}`);
      const lacking = ['here:link_lost', 'here:link_back', 'there:link_lost', 'there:link_back'].filter(
        (want) => events.filter((e) => e === want).length !== 1);
      if (lacking.length === 0) break;
      expect(i < 100, `${name} log lacks ${lacking} once: ${JSON.stringify(events)}`);
      await sleep(100);
    }
  }
}

// Both databases verified by the independent walker, and every line the same
// in both as its writer wrote it.
function databasesAgree(host, guest, id) {
  const logs = [storedLog(host, id), storedLog(guest, id)];
  const walked = walkLogs(logs);
  expect(walked.every((w) => w.intact), `the walker: ${JSON.stringify(walked)}`);
  const written = (log) =>
    new Map(log.rows.map((row) => [`${row.origin}/${row.origin_seq}`,
      JSON.stringify([row.at, row.side, row.event, row.detail, row.sig])]));
  const [a, b] = logs.map(written);
  expect(a.size === b.size && a.size > 0, `line counts ${a.size} and ${b.size}`);
  for (const [k, v] of a) expect(b.get(k) === v, `line ${k} differs between the two databases`);
}

const lostOn = (c) =>
  c.until((e) => (e.type === 'share_changed' && e.share && e.share.link && !e.share.link.connected ? e.share : undefined),
    { timeoutMs: 60_000, what: 'lost link' });
const backOn = (c) =>
  c.until((e) => (e.type === 'share_changed' && e.share && e.share.link?.connected ? e.share : undefined),
    { timeoutMs: 30_000, what: 'link back' });

const texts = (items, type) => items.filter((it) => it.kind.type === type).map((it) => it.kind.text);

const timer = setTimeout(() => {
  fail('timed out');
  try {
    ip('addr', 'add', '10.254.0.1/32', 'dev', 'lo');
  } catch {}
  process.exit(1);
}, 260_000);

try {
  step = 'daemons';
  const host = await startDaemon({ exe, root, name: 'host', acpAgent });
  daemons.push(host);
  const guest = await startDaemon({ exe, root, name: 'guest' });
  daemons.push(guest);
  const h = await Client.connect(host);
  const g = await Client.connect(guest);
  const agent = await h.call('agents.create', {
    spec: { provider: 'testagent', cwd: host.work, mode: 'ask' },
    client_request_id: 'req-1',
  });
  const id = await open(h, g, agent.id);
  const watch = `share-${id}`;
  await g.call('timeline.subscribe', { agent_id: watch });
  step = 'before the cut';
  await h.call('agents.send', { agent_id: agent.id, text: 'before', client_message_id: 'm-1' });
  await watchItems(g, watch, (items) => texts(items, 'user_message').includes('before') &&
    texts(items, 'assistant_message').length >= 1);

  step = 'cut';
  h.forget();
  g.forget();
  ip('addr', 'del', '10.254.0.1/32', 'dev', 'lo');
  await h.call('agents.send', { agent_id: agent.id, text: 'during', client_message_id: 'm-2' });
  const [hostLost, guestLost] = await Promise.all([lostOn(h), lostOn(g)]);
  for (const s of [hostLost, guestLost]) {
    expect(s.stage === 'open' && typeof s.link.down_since === 'number', `lost link: ${JSON.stringify(s.link)}`);
  }

  step = 'back';
  h.forget();
  g.forget();
  ip('addr', 'add', '10.254.0.1/32', 'dev', 'lo');
  await Promise.all([backOn(h), backOn(g)]);

  step = 'catch-up';
  const items = await watchItems(g, watch, (its) => texts(its, 'user_message').includes('during') &&
    texts(its, 'assistant_message').length >= 2);
  const users = texts(items, 'user_message');
  expect(users.filter((t) => t === 'during').length === 1, `the reply came more than once: ${JSON.stringify(users)}`);
  expect(users.indexOf('before') < users.indexOf('during'), `out of order: ${JSON.stringify(users)}`);
  const ids = items.map((it) => it.id);
  expect(new Set(ids).size === ids.length, 'an item twice in the watch chat');

  step = 'logs';
  await logsKeepTheLoss(h, g, id);
  databasesAgree(host, guest, id);

  step = 'end';
  await h.call('share.end', {});
  await g.share((s) => s && s.session_id === id && s.stage === 'ended');
  await h.call('share.dismiss', {});
  await g.call('share.dismiss', {});

  step = 'freeze';
  h.forget();
  g.forget();
  const frozen = await open(h, g, agent.id);
  step = 'freeze';
  const guestPid = pidOf(guest.data);
  h.forget();
  g.forget();
  process.kill(guestPid, 'SIGSTOP');
  let thawed = false;
  try {
    const s = await lostOn(h);
    expect(s.session_id === frozen && typeof s.link.down_since === 'number', `host: ${JSON.stringify(s.link)}`);
  } finally {
    process.kill(guestPid, 'SIGCONT');
    thawed = true;
  }
  expect(thawed, 'thawed');
  step = 'thawed';
  await lostOn(g);
  await Promise.all([backOn(h), backOn(g)]);
  await logsKeepTheLoss(h, g, frozen);
  databasesAgree(host, guest, frozen);
  h.close();
  g.close();
  process.stdout.write('ok\n');
} catch (e) {
  fail(e.message);
} finally {
  clearTimeout(timer);
  for (const d of daemons) await d.stop();
  if (!process.exitCode) fs.rmSync(root, { recursive: true, force: true });
}
