// A shared session between two real daemons from invitation to dismissal,
// then a second one between the same two computers, which remember each
// other and skip the digits. Run inside a network namespace whose loopback
// also carries 10.254.0.1 (run.sh), so the invitation carries a private
// address and the daemons speak QUIC over loopback UDP.
//
//   node two-daemons.mjs <tarnwell executable>
//
// Prints "ok" and exits 0, or prints the failed step and both daemons' logs
// and exits 1. Gives up after 150 s.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ACP_AGENT, Client, OFF, expect, reportFailure, startDaemon } from './harness.mjs';

const exe = process.argv[2];
const acpAgent = ACP_AGENT;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-share-two-'));
const daemons = [];
let step = 'start';

const fail = (why) => reportFailure(step, daemons, why);
const timer = setTimeout(() => {
  fail('timed out');
  for (const d of daemons) d.kill();
  process.exit(1);
}, 150_000);


// One session from invitation to dismissal; `remembered`: both computers
// already remember each other and the digits are skipped.
async function session(h, g, agentId, remembered) {
  step = 'invite';
  h.forget();
  g.forget();
  const invited = await h.call('share.invite', { agent_id: agentId, grants: OFF, duration: 'hour' });
  expect(invited.stage === 'inviting' && invited.invite, `invite answered ${JSON.stringify(invited)}`);
  expect(invited.invite.uri.startsWith('tarnwell://share/'), 'an invitation URI');

  step = 'join';
  const joined = await g.call('share.join', { invite: `  \n${invited.invite.uri.toLowerCase()}\t ` });
  expect(joined.side === 'guest' && joined.session_id === invited.session_id, `join answered ${JSON.stringify(joined)}`);
  const id = joined.session_id;

  if (!remembered) {
    step = 'digits';
    expect(joined.stage === 'verifying', `joined in ${joined.stage}`);
    const hostSide = await h.share((s) => s && s.session_id === id && s.stage === 'verifying' && s.sas);
    expect(typeof joined.sas === 'string' && joined.sas.length === 14, `guest digits ${joined.sas}`);
    expect(hostSide.sas === joined.sas, `digits differ: host ${hostSide.sas}, guest ${joined.sas}`);
    step = 'verify';
    await h.call('share.verify', { matches: true, remember: true });
    await g.call('share.verify', { matches: true, remember: true });
  }

  step = 'terms';
  const offered = await g.share((s) => s && s.session_id === id && s.stage === 'reviewing');
  await g.call('share.accept', { rules_version: offered.rules.version, grants: OFF });
  step = 'open';
  const hostOpen = await h.share((s) => s && s.session_id === id && s.stage === 'open');
  const guestOpen = await g.share((s) => s && s.session_id === id && s.stage === 'open');
  expect(guestOpen.agent_id === `share-${id}`, `the guest's watch chat is ${guestOpen.agent_id}`);
  expect(hostOpen.link.connected && guestOpen.link.connected, 'both links up');

  step = 'relay';
  const watch = guestOpen.agent_id;
  await g.call('timeline.subscribe', { agent_id: watch });
  await h.call('agents.send', { agent_id: agentId, text: 'hello', client_message_id: `m-${id}` });
  const relayed = async () => {
    for (let i = 0; i < 200; i++) {
      const page = await g.call('timeline.fetch', { agent_id: watch });
      const kinds = page.items.map((it) => it.kind.type);
      if (kinds.includes('user_message') && kinds.includes('assistant_message')) return page.items;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('the person and agent items never reached the watch chat');
  };
  const items = await relayed();
  const person = items.find((it) => it.kind.type === 'user_message');
  expect(person.kind.text === 'hello', `the person's item says ${JSON.stringify(person.kind)}`);

  step = 'log';
  const hostLog = await h.call('share.log', { session_id: id, filter: 'all' });
  const guestLog = await g.call('share.log', { session_id: id, filter: 'all' });
  expect(hostLog.intact && hostLog.entries.length > 0, `host log ${JSON.stringify(hostLog)}`);
  expect(guestLog.intact && guestLog.entries.length > 0, `guest log ${JSON.stringify(guestLog)}`);

  step = 'end';
  await h.call('share.end', {});
  const ended = await g.share((s) => s && s.session_id === id && s.stage === 'ended');
  expect(ended.ended === 'ended' && ended.ended_by === 'there', `the guest ended ${ended.ended} by ${ended.ended_by}`);
  step = 'dismiss';
  await h.call('share.dismiss', {});
  await g.call('share.dismiss', {});
  expect((await h.call('share.state', {})) === null && (await g.call('share.state', {})) === null, 'no session left');
}

try {
  step = 'daemons';
  const host = await startDaemon({ exe, root, name: 'host', acpAgent });
  daemons.push(host);
  const guest = await startDaemon({ exe, root, name: 'guest' });
  daemons.push(guest);
  step = 'clients';
  const h = await Client.connect(host);
  const g = await Client.connect(guest);
  step = 'agent';
  const agent = await h.call('agents.create', {
    spec: { provider: 'testagent', cwd: host.work, mode: 'ask' },
    client_request_id: 'req-1',
  });
  await session(h, g, agent.id, false);
  step = 'peers';
  const known = await g.call('share.peers', {});
  expect(known.length === 1 && known[0].remembered, `the guest's book: ${JSON.stringify(known)}`);
  await session(h, g, agent.id, true);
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
