// Share logs edited behind a daemon's back (inside run.sh's namespace).
// Three sessions between two real daemons, each opened, given a rules
// change and ended; the host is stopped cleanly, one line of each session's
// log in its database is edited with sqlite3 (a table of edits: the detail
// changed, the signature changed, a line deleted) and the host restarted on
// the same data folder. The session is gone from memory (share.state is
// null) but share.log reads it from the database: `intact` false, every
// line still listed, and share-crypto.mjs (tests/peers, @noble) names the
// first line that fails. The guest's untouched copies stay intact.
//
//   node log-tamper.mjs <tarnwell executable>
//
// Prints "ok" and exits 0, or prints the failed step and both daemons' logs
// and exits 1. Gives up after 100 s.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  ACP_AGENT, Client, dbQuery, expect, openSession, reportFailure, startDaemon, storedLog, walkLogs,
} from './harness.mjs';

const exe = process.argv[2];
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-share-tamper-'));
const daemons = [];
let step = 'start';

const fail = (why) => reportFailure(step, daemons, why);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const timer = setTimeout(() => {
  fail('timed out');
  for (const d of daemons) d.kill();
  process.exit(1);
}, 100_000);

// One edit per session. `line` picks the edited row by its writer and the
// writer's number, so the choice does not depend on how the two writers'
// lines interleave; `broken` says which stored seq the walk stops at,
// given the seq of the edited row.
const CASES = [
  {
    name: 'detail changed',
    line: { origin: 'host', origin_seq: 3 }, // accepted, "v1"
    sql: (where) => `UPDATE share_log SET detail = 'v9' WHERE ${where}`,
    broken: (seq) => seq,
  },
  {
    name: 'signature changed',
    line: { origin: 'guest', origin_seq: 1 }, // the other computer's joined
    sql: (where) =>
      `UPDATE share_log SET sig = substr(sig, 1, 20) || ` +
      `(CASE substr(sig, 21, 1) WHEN '0' THEN '1' ELSE '0' END) || substr(sig, 22) WHERE ${where}`,
    broken: (seq) => seq,
  },
  {
    name: 'line deleted',
    line: { origin: 'host', origin_seq: 2 }, // joined
    sql: (where) => `DELETE FROM share_log WHERE ${where}`,
    broken: (seq) => seq + 1, // the line after the gap
  },
];

try {
  step = 'daemons';
  let host = await startDaemon({ exe, root, name: 'host', acpAgent: ACP_AGENT });
  daemons.push(host);
  const guest = await startDaemon({ exe, root, name: 'guest' });
  daemons.push(guest);
  let h = await Client.connect(host);
  const g = await Client.connect(guest);
  const agent = await h.call('agents.create', {
    spec: { provider: 'testagent', cwd: host.work, mode: 'ask' },
    client_request_id: 'req-1',
  });

  for (const c of CASES) {
    c.id = await openSession(h, g, agent.id, (s) => {
      step = `${c.name}: ${s}`;
    });
    step = `${c.name}: lines`;
    await h.call('share.set_rules', { text: `Rules for ${c.name}.` });
    // The guest's own lines travel on the link: the host stores them only
    // while its session is open, so it waits for them before it ends.
    for (let i = 0; ; i++) {
      const log = await h.call('share.log', { session_id: c.id, filter: 'there' });
      const theirs = log.entries.map((e) => e.event);
      if (theirs.includes('joined') && theirs.includes('accepted')) break;
      expect(i < 100, `${c.name}: the guest's lines never reached the host: ${JSON.stringify(theirs)}`);
      await sleep(100);
    }
    await h.call('share.end', {});
    await g.share((s) => s && s.session_id === c.id && s.stage === 'ended');
    await h.call('share.dismiss', {});
    await g.call('share.dismiss', {});
    h.forget();
    g.forget();
  }

  step = 'before the edits';
  for (const c of CASES) {
    const log = await h.call('share.log', { session_id: c.id, filter: 'all' });
    expect(log.intact, `${c.name}: the host's log is not intact before any edit`);
  }
  const clean = walkLogs(CASES.map((c) => storedLog(host, c.id)));
  expect(clean.every((w) => w.intact), `the walker before any edit: ${JSON.stringify(clean)}`);

  step = 'stop';
  h.close();
  const stopped = await host.stop();
  expect(stopped.code === 0, `the host stopped with ${JSON.stringify(stopped)}`);

  for (const c of CASES) {
    step = `${c.name}: edit`;
    const where = `session_id = '${c.id}' AND origin = '${c.line.origin}' AND origin_seq = ${c.line.origin_seq}`;
    const target = dbQuery(host, `SELECT seq FROM share_log WHERE ${where}`);
    expect(target.length === 1, `no line ${c.line.origin}/${c.line.origin_seq} to edit`);
    c.seq = target[0].seq;
    c.rows = dbQuery(host, `SELECT count(*) AS n FROM share_log WHERE session_id = '${c.id}'`)[0].n;
    dbQuery(host, c.sql(where));
    c.left = dbQuery(host, `SELECT count(*) AS n FROM share_log WHERE session_id = '${c.id}'`)[0].n;
    expect(c.seq < c.rows, `line ${c.seq} is the last of ${c.rows}: no line follows it`);
  }

  step = 'restart';
  host = await startDaemon({ exe, root, name: 'host', acpAgent: ACP_AGENT });
  daemons[0] = host;
  h = await Client.connect(host);
  expect((await h.call('share.state', {})) === null, 'a session in memory after the restart');

  const walked = walkLogs(CASES.map((c) => storedLog(host, c.id)));
  for (const [i, c] of CASES.entries()) {
    step = `${c.name}: share.log`;
    const log = await h.call('share.log', { session_id: c.id, filter: 'all', limit: 200 });
    expect(log.intact === false, `${c.name} (line ${c.seq}): share.log says intact ${log.intact}`);
    expect(log.entries.length === c.left && log.entries.every((e) => e.session_id === c.id),
      `${c.name}: share.log lists ${log.entries.length} lines, the database holds ${c.left}`);
    step = `${c.name}: walker`;
    const want = c.broken(c.seq);
    expect(walked[i].intact === false && walked[i].bad_seq === want,
      `${c.name}: share-crypto.mjs says ${JSON.stringify(walked[i])}, the edit breaks line ${want}`);
  }

  step = 'latest session';
  const latest = await h.call('share.log', { filter: 'all', limit: 1 });
  const last = CASES[CASES.length - 1];
  expect(latest.intact === false && latest.entries[0]?.session_id === last.id,
    `share.log without an id answers ${JSON.stringify(latest)}, not the latest session ${last.id}`);

  step = "guest's copies";
  for (const c of CASES) {
    const log = await g.call('share.log', { session_id: c.id, filter: 'all' });
    expect(log.intact, `${c.name}: the guest's untouched copy reads not intact`);
  }
  const theirs = walkLogs(CASES.map((c) => storedLog(guest, c.id)));
  expect(theirs.every((w) => w.intact), `the walker on the guest's copies: ${JSON.stringify(theirs)}`);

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
