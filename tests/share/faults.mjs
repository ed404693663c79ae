// Faults of a shared session between real daemons, inside the network
// namespace of run.sh, with the short limits of `tarnwell-share-e2e` (an
// endpoint idle timeout of a few seconds, the lost-link limit given on the
// command line).
//
// - Network cut: the private address 10.254.0.1 taken away for longer than
//   the idle timeout and given back. Both sides see the link lost, the guest
//   resumes it, the agent's replies written meanwhile reach the watch chat
//   once and in order, and both share logs stay intact with `link_lost` and
//   `link_back`. The cut runs alone: every pair uses that one address.
// - Then, all at once, on three pairs of daemons:
//   - Frozen guest: SIGSTOP past the idle timeout, then SIGCONT: it resumes
//     the same way.
//   - Guest killed (SIGKILL) and started again on its data folder: the host
//     stays open without a link and ends `link_lost`, by nobody, the lost
//     limit after the loss; the restarted guest has no session, and its
//     share log of that session is intact and lost no line.
//   - Host killed and started again: the guest's resume attempts reach it
//     and are refused ("no shared session can resume" in its debug log), the
//     guest ends `link_lost` the same way; the restarted host has no session
//     and its share log is intact and lost no line.
// After each, share-crypto.mjs (tests/peers, @noble) walks both databases'
// share logs, and the lines both hold read the same in both (all of them
// where the link came back).
//
//   node faults.mjs <tarnwell-share-e2e executable> <lost-link limit in seconds>
//
// Prints "ok" and exits 0, or prints where each part was, the failure and
// every daemon's log, and exits 1. Gives up after 150 s.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ACP_AGENT, Client, expect, openSession, reportFailure, startDaemon, storedLog, walkLogs } from './harness.mjs';

const exe = process.argv[2];
const lostLimitMs = Number(process.argv[3]) * 1000;
if (!exe || !(lostLimitMs > 0)) {
  process.stdout.write('usage: node faults.mjs <tarnwell-share-e2e executable> <lost-link limit in seconds>\n');
  process.exit(2);
}
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-share-faults-'));
const daemons = [];
const steps = new Map();  // part -> where it is

const at = (part, step) => steps.set(part, step);
const where = () => [...steps].map(([part, step]) => `${part}: ${step}`).join('; ');
const fail = (why) => reportFailure(where(), daemons, why);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The restarted host logs each refused resume at debug level.
const DEBUG_SHARE = { TARNWELL_LOG: 'info,tarnwell::share::manager=debug' };

function ip(...args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr}`);
}

// A host with the ACP test agent and a guest, a panel client on each, and
// an agent on the host.
async function startPair(name, hostEnv = {}) {
  const [host, guest] = await Promise.all([
    startDaemon({ exe, root, name: `${name}-host`, acpAgent: ACP_AGENT, env: hostEnv }),
    startDaemon({ exe, root, name: `${name}-guest` }),
  ]);
  daemons.push(host, guest);
  const [h, g] = await Promise.all([Client.connect(host), Client.connect(guest)]);
  const agent = await h.call('agents.create', {
    spec: { provider: 'testagent', cwd: host.work, mode: 'ask' },
    client_request_id: `req-${name}`,
  });
  return { host, guest, h, g, agent };
}

// Invitation to an open session; the session id.
const open = (part, h, g, agentId) => openSession(h, g, agentId, (step) => at(part, step));

// The watch chat's items once `done` accepts them (at most 20 s).
async function watchItems(g, watch, done) {
  for (let i = 0; i < 200; i++) {
    const page = await g.call('timeline.fetch', { agent_id: watch });
    if (done(page.items)) return page.items;
    await sleep(100);
  }
  throw new Error('the watch chat never showed the expected items');
}

const eventsOf = (log) => log.entries.map((e) => `${e.on}:${e.event}`);
const lineKey = (e) => `${e.seq}/${e.hash}/${e.sig}`;

// Both sides' share logs once each holds every line the other wrote (at
// most 10 s): { hostLog, guestLog }, newest line first.
async function logsSettled(h, g, id) {
  for (let i = 0; ; i++) {
    const [hostLog, guestLog] = await Promise.all(
      [h, g].map((c) => c.call('share.log', { session_id: id, filter: 'all', limit: 200 })));
    const count = (log, on) => log.entries.filter((e) => e.on === on).length;
    if (count(hostLog, 'here') > 0 && count(hostLog, 'here') === count(guestLog, 'there') &&
        count(guestLog, 'here') === count(hostLog, 'there')) {
      expect(hostLog.intact && guestLog.intact, `logs not intact: ${JSON.stringify([hostLog, guestLog])}`);
      return { hostLog, guestLog };
    }
    expect(i < 100, `the logs never held each other's lines: ${JSON.stringify([eventsOf(hostLog), eventsOf(guestLog)])}`);
    await sleep(100);
  }
}

// Both sides' share logs intact, each with one `link_lost` and one
// `link_back` of either side.
// The other side's lines come over the resumed link, so they may trail its
// `link_back` by a moment: asked again for up to 10 s.
async function logsKeepTheLoss(h, g, id) {
  for (const [c, name] of [[h, 'host'], [g, 'guest']]) {
    for (let i = 0; ; i++) {
      const log = await c.call('share.log', { session_id: id, filter: 'all', limit: 200 });
      const events = eventsOf(log);
      expect(log.intact, `${name} log not intact: ${JSON.stringify(log)}`);
      const lacking = ['here:link_lost', 'here:link_back', 'there:link_lost', 'there:link_back'].filter(
        (want) => events.filter((e) => e === want).length !== 1);
      if (lacking.length === 0) break;
      expect(i < 100, `${name} log lacks ${lacking} once: ${JSON.stringify(events)}`);
      await sleep(100);
    }
  }
}

// Both databases verified by the independent walker, and every line both
// hold the same in both as its writer wrote it; with `same`, both hold the
// same lines.
function databasesAgree(host, guest, id, { same = true } = {}) {
  const logs = [storedLog(host, id), storedLog(guest, id)];
  const walked = walkLogs(logs);
  expect(walked.every((w) => w.intact), `the walker: ${JSON.stringify(walked)}`);
  const written = (log) =>
    new Map(log.rows.map((row) => [`${row.origin}/${row.origin_seq}`,
      JSON.stringify([row.at, row.side, row.event, row.detail, row.sig])]));
  const [a, b] = logs.map(written);
  expect(a.size > 0 && b.size > 0, `line counts ${a.size} and ${b.size}`);
  if (same) expect(a.size === b.size, `line counts ${a.size} and ${b.size}`);
  let shared = 0;
  for (const [k, v] of a) {
    if (!b.has(k)) continue;
    shared++;
    expect(b.get(k) === v, `line ${k} differs between the two databases`);
  }
  expect(shared > 0 && (!same || shared === a.size), `${shared} lines in common of ${a.size} and ${b.size}`);
}

const isLost = (e) => e.type === 'share_changed' && e.share && e.share.link && !e.share.link.connected;
const lostOn = (c) => c.until((e) => (isLost(e) ? e.share : undefined), { timeoutMs: lostLimitMs, what: 'lost link' });
const backOn = (c) =>
  c.until((e) => (e.type === 'share_changed' && e.share && e.share.link?.connected ? e.share : undefined),
    { timeoutMs: lostLimitMs, what: 'link back' });

const texts = (items, type) => items.filter((it) => it.kind.type === type).map((it) => it.kind.text);

// The cut: 10.254.0.1 taken away until both sides see the link lost; the
// session's id once the watch chat caught up.
async function networkCut({ h, g, agent }) {
  const part = 'cut';
  const id = await open(part, h, g, agent.id);
  const watch = `share-${id}`;
  await g.call('timeline.subscribe', { agent_id: watch });
  at(part, 'before the cut');
  await h.call('agents.send', { agent_id: agent.id, text: 'before', client_message_id: 'm-1' });
  await watchItems(g, watch, (items) => texts(items, 'user_message').includes('before') &&
    texts(items, 'assistant_message').length >= 1);

  at(part, 'cut');
  h.forget();
  g.forget();
  ip('addr', 'del', '10.254.0.1/32', 'dev', 'lo');
  try {
    await h.call('agents.send', { agent_id: agent.id, text: 'during', client_message_id: 'm-2' });
    const [hostLost, guestLost] = await Promise.all([lostOn(h), lostOn(g)]);
    for (const s of [hostLost, guestLost]) {
      expect(s.stage === 'open' && typeof s.link.down_since === 'number', `lost link: ${JSON.stringify(s.link)}`);
    }
    at(part, 'back');
    h.forget();
    g.forget();
  } finally {
    ip('addr', 'add', '10.254.0.1/32', 'dev', 'lo');
  }
  await Promise.all([backOn(h), backOn(g)]);

  at(part, 'catch-up');
  const items = await watchItems(g, watch, (its) => texts(its, 'user_message').includes('during') &&
    texts(its, 'assistant_message').length >= 2);
  const users = texts(items, 'user_message');
  expect(users.filter((t) => t === 'during').length === 1, `the reply came more than once: ${JSON.stringify(users)}`);
  expect(users.indexOf('before') < users.indexOf('during'), `out of order: ${JSON.stringify(users)}`);
  const ids = items.map((it) => it.id);
  expect(new Set(ids).size === ids.length, 'an item twice in the watch chat');

  at(part, 'logs');
  return id;
}

// The end of the cut's session; then the frozen guest on the same pair.
async function frozenGuest({ host, guest, h, g, agent }, cutId) {
  const part = 'cut';
  await logsKeepTheLoss(h, g, cutId);
  databasesAgree(host, guest, cutId);
  at(part, 'end');
  await h.call('share.end', {});
  await g.share((s) => s && s.session_id === cutId && s.stage === 'ended');
  await h.call('share.dismiss', {});
  await g.call('share.dismiss', {});
  at(part, 'done');

  const fpart = 'freeze';
  h.forget();
  g.forget();
  const frozen = await open(fpart, h, g, agent.id);
  at(fpart, 'frozen');
  h.forget();
  g.forget();
  process.kill(guest.pid(), 'SIGSTOP');
  try {
    const s = await lostOn(h);
    expect(s.session_id === frozen && typeof s.link.down_since === 'number', `host: ${JSON.stringify(s.link)}`);
  } finally {
    process.kill(guest.pid(), 'SIGCONT');
  }
  at(fpart, 'thawed');
  await lostOn(g);
  await Promise.all([backOn(h), backOn(g)]);
  await logsKeepTheLoss(h, g, frozen);
  databasesAgree(host, guest, frozen);
  at(fpart, 'done');
}

// The survivor `c` of a killed peer: its open session `id` loses the link,
// stays open without one (never connected again) and ends `link_lost`, by
// nobody, the lost limit after the loss by its own log's clock; its log is
// intact. Events from the kill on are in `c`.
async function endsLinkLost(part, c, id) {
  at(part, 'survivor sees the loss');
  const lost = await lostOn(c);
  expect(lost.session_id === id && lost.stage === 'open' && typeof lost.link.down_since === 'number',
    `lost link: ${JSON.stringify(lost)}`);
  at(part, 'survivor ends');
  const ended = await c.until(
    (e) => (e.type === 'share_changed' && e.share?.session_id === id && e.share.stage !== 'open' ? e.share : undefined),
    { timeoutMs: lostLimitMs + 15_000, what: 'end of the session' });
  expect(ended.stage === 'ended' && ended.ended === 'link_lost' && ended.ended_by == null,
    `ended: ${JSON.stringify(ended)}`);
  const reconnected = c.events.slice(c.events.findIndex(isLost))
    .filter((e) => e.type === 'share_changed' && e.share?.link?.connected);
  expect(reconnected.length === 0, `the link came back: ${JSON.stringify(reconnected)}`);

  const log = await c.call('share.log', { session_id: id, filter: 'all', limit: 200 });
  expect(log.intact, `survivor's log not intact: ${JSON.stringify(log)}`);
  const mine = (event) => log.entries.filter((e) => e.on === 'here' && e.event === event);
  const [lostLine, endLine] = [mine('link_lost'), mine('ended')];
  expect(lostLine.length === 1 && endLine.length === 1 && mine('link_back').length === 0,
    `survivor's log: ${JSON.stringify(eventsOf(log))}`);
  expect(endLine[0].detail === 'link_lost', `ended line: ${JSON.stringify(endLine[0])}`);
  const waited = endLine[0].at - lostLine[0].at;
  expect(waited >= lostLimitMs - 50 && waited <= lostLimitMs + 4000,
    `ended ${waited} ms after the loss; the limit is ${lostLimitMs} ms`);
}

// The restarted daemon `d`: no session, and its log of `id` intact with
// every line it held before the kill, unchanged.
async function restartedKeepsLog(part, d, id, before) {
  at(part, 'restart');
  await d.restart();
  const c = await Client.connect(d);
  try {
    const state = await c.call('share.state', {});
    expect(state === null, `${d.name} has a session after its restart: ${JSON.stringify(state)}`);
    const log = await c.call('share.log', { session_id: id, filter: 'all', limit: 200 });
    expect(log.intact && log.entries.length >= before.entries.length,
      `${d.name}'s log after the restart: ${JSON.stringify(log)}`);
    const kept = new Set(log.entries.map(lineKey));
    const lost = before.entries.filter((e) => !kept.has(lineKey(e)));
    expect(lost.length === 0, `${d.name} lost lines in its restart: ${JSON.stringify(lost)}`);
  } finally {
    c.close();
  }
}

async function guestKilled({ host, guest, h, g, agent }) {
  const part = 'guest killed';
  const id = await open(part, h, g, agent.id);
  const { hostLog, guestLog } = await logsSettled(h, g, id);
  expect(hostLog.entries.length > 0 && guestLog.entries.length > 0, 'empty logs');
  at(part, 'kill');
  h.forget();
  await guest.crash();
  g.close();
  await Promise.all([endsLinkLost(part, h, id), restartedKeepsLog(part, guest, id, guestLog)]);
  at(part, 'databases');
  databasesAgree(host, guest, id, { same: false });
  at(part, 'done');
}

async function hostKilled({ host, guest, h, g, agent }) {
  const part = 'host killed';
  const id = await open(part, h, g, agent.id);
  const { hostLog } = await logsSettled(h, g, id);
  at(part, 'kill');
  g.forget();
  await host.crash();
  h.close();
  const logFrom = host.daemonLog().length;
  await restartedKeepsLog(part, host, id, hostLog);
  await endsLinkLost(part, g, id);
  at(part, 'refused resumes');
  const refused = host.daemonLog().slice(logFrom).split('\n').filter((l) => l.includes('no shared session can resume'));
  expect(refused.length >= 1, 'the restarted host saw no resume attempt');
  at(part, 'databases');
  databasesAgree(host, guest, id, { same: false });
  at(part, 'done');
}

const timer = setTimeout(() => {
  fail('timed out');
  try {
    ip('addr', 'add', '10.254.0.1/32', 'dev', 'lo');
  } catch {}
  for (const d of daemons) {
    try {
      process.kill(d.pid(), 'SIGCONT');
    } catch {}
  }
  process.exit(1);
}, 150_000);

const clients = [];
try {
  at('start', 'daemons');
  const pairs = await Promise.all([startPair('cut'), startPair('gk'), startPair('hk', DEBUG_SHARE)]);
  for (const p of pairs) clients.push(p.h, p.g);
  at('start', 'done');
  const [cut, gk, hk] = pairs;
  const cutId = await networkCut(cut);
  await Promise.all([frozenGuest(cut, cutId), guestKilled(gk), hostKilled(hk)]);
  process.stdout.write('ok\n');
} catch (e) {
  fail(e.message);
} finally {
  clearTimeout(timer);
  for (const c of clients) c.close();
  await Promise.all(daemons.map((d) => d.stop()));
  if (!process.exitCode) fs.rmSync(root, { recursive: true, force: true });
}
