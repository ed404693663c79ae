// Other digits between two real daemons (inside run.sh's namespace): the
// guest says they differ, both sessions end `mismatch` (by here on the
// guest, by there on the host), the guest's book blocks the host, and a
// later invitation from that host fails to join with "this computer is
// blocked".
//
//   node mismatch.mjs <tarnwell executable>
//
// Prints "ok" and exits 0, or the failed step and both logs and exits 1.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ACP_AGENT, Client, OFF, expect, startDaemon } from './harness.mjs';

const exe = process.argv[2];
const acpAgent = ACP_AGENT;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-share-mismatch-'));
const daemons = [];
let step = 'start';
const timer = setTimeout(() => {
  process.stdout.write(`FAILED at ${step}: timed out\n`);
  process.exit(1);
}, 90_000);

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
  step = 'join';
  const invited = await h.call('share.invite', { agent_id: agent.id, grants: OFF, duration: 'hour' });
  const joined = await g.call('share.join', { invite: invited.invite.uri });
  const id = joined.session_id;
  await h.share((s) => s && s.session_id === id && s.stage === 'verifying');
  step = 'mismatch';
  await g.call('share.verify', { matches: false, remember: false });
  const guestEnd = await g.share((s) => s && s.session_id === id && s.stage === 'ended');
  const hostEnd = await h.share((s) => s && s.session_id === id && s.stage === 'ended');
  expect(guestEnd.ended === 'mismatch' && guestEnd.ended_by === 'here', `guest ended ${guestEnd.ended} by ${guestEnd.ended_by}`);
  expect(hostEnd.ended === 'mismatch' && hostEnd.ended_by === 'there', `host ended ${hostEnd.ended} by ${hostEnd.ended_by}`);
  step = 'book';
  const book = await g.call('share.peers', {});
  expect(book.length === 1 && book[0].blocked, `the guest's book: ${JSON.stringify(book)}`);
  step = 'again';
  await h.call('share.dismiss', {});
  await g.call('share.dismiss', {});
  const again = await h.call('share.invite', { agent_id: agent.id, grants: OFF, duration: 'hour' });
  let refused = '';
  try {
    await g.call('share.join', { invite: again.invite.uri });
  } catch (e) {
    refused = e.message;
  }
  expect(refused.includes('this computer is blocked'), `the second join: ${refused || 'joined'}`);
  h.close();
  g.close();
  process.stdout.write('ok\n');
} catch (e) {
  process.stdout.write(`FAILED at ${step}: ${e.message}\n`);
  for (const d of daemons) process.stdout.write(`---- ${d.name} log ----\n${d.log()}\n`);
  process.exitCode = 1;
} finally {
  clearTimeout(timer);
  for (const d of daemons) await d.stop();
  if (!process.exitCode) fs.rmSync(root, { recursive: true, force: true });
}
