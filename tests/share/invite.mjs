// A share invitation read by other programs than the daemon's own codec
// (inside run.sh's namespace). The host runs with TW_RELAY_URL at the relay
// stand-in (tests/peers/relay-standin.mjs, loopback); invite_decode.py
// (Python, python3-cryptography) reads the URI of `share.invite` and the
// script checks what it carries against what each side reports: the host's
// endpoint key (the public key of the seed in the host's settings, and the
// guest's `peer.key` once it joined, while the host's `peer.key` is the
// guest's own), the code, the host's name, 10.254.0.1 with the host's
// `p2p.udp_port`, and the stand-in as its relay. `qr_svg` drawn by
// rsvg-convert and read by zbarimg gives the same URI. A second host whose
// TW_RELAY_URL is a plain http://10.254.0.1 address where nothing answers
// never gets connected to it, and its invitation carries no relay.
//
//   node invite.mjs <tarnwell executable>
//
// Prints "ok" and exits 0, prints "skipped: ..." and exits 77 without
// python3-cryptography, rsvg-convert, zbarimg or sqlite3, or prints the
// failed step and the daemons' logs and exits 1. Gives up after 90 s.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { ACP_AGENT, Client, OFF, dbQuery, expect, freePort, reportFailure, startDaemon } from './harness.mjs';

const exe = process.argv[2];
const here = path.dirname(fileURLToPath(import.meta.url));

for (const [tool, args] of [['python3', ['-c', 'import cryptography']], ['rsvg-convert', ['--version']],
                            ['zbarimg', ['--version']], ['sqlite3', ['--version']]]) {
  if (spawnSync(tool, args).status !== 0) {
    process.stdout.write(`skipped: ${tool} ${args.join(' ')} fails (scripts/install-deps)\n`);
    process.exit(77);
  }
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-share-invite-'));
const daemons = [];
let step = 'start';
let relay = null;

const fail = (why) => reportFailure(step, daemons, why);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const timer = setTimeout(() => {
  fail('timed out');
  for (const d of daemons) d.kill();
  relay?.kill('SIGKILL');
  process.exit(1);
}, 90_000);

// The invitation as invite_decode.py reads it, with the public keys of `seeds`.
function decode(uri, seeds = {}) {
  const r = spawnSync('python3', [path.join(here, 'invite_decode.py')], {
    input: JSON.stringify({ uri, seeds }),
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`invite_decode.py refused ${uri}: ${r.stderr.trim()}`);
  return JSON.parse(r.stdout);
}

// What a QR reader makes of `svg`: drawn by rsvg-convert on a page with a
// light margin (the picture has no quiet zone of its own; the panel gives
// it one), read by zbarimg.
function readQr(svg) {
  const width = Number(/<svg[^>]*\swidth="([0-9.]+)/.exec(svg)?.[1]);
  const height = Number(/<svg[^>]*\sheight="([0-9.]+)/.exec(svg)?.[1]);
  expect(width > 0 && height > 0, `qr_svg without a size: ${svg.slice(0, 200)}`);
  const svgFile = path.join(root, 'invite.svg');
  const pngFile = path.join(root, 'invite.png');
  fs.writeFileSync(svgFile, svg);
  const margin = 48;
  const drawn = spawnSync('rsvg-convert', ['--background-color', '#F4F6F5', '--left', `${margin}`, '--top', `${margin}`,
    '--page-width', `${width + 2 * margin}`, '--page-height', `${height + 2 * margin}`, '-o', pngFile, svgFile],
  { encoding: 'utf8' });
  if (drawn.status !== 0) throw new Error(`rsvg-convert: ${drawn.stderr}`);
  const read = spawnSync('zbarimg', ['--raw', '-q', pngFile], { encoding: 'utf8' });
  if (read.status !== 0) throw new Error(`zbarimg found no code (status ${read.status}): ${read.stderr}`);
  return read.stdout.trim();
}

const seedOf = (daemon) => {
  const rows = dbQuery(daemon, "SELECT value FROM settings WHERE key = 'p2p.secret_key'");
  expect(rows.length === 1 && /^[0-9a-f]{64}$/i.test(rows[0].value.trim()), `${daemon.name}: no endpoint seed in settings`);
  return rows[0].value.trim();
};
const udpPortOf = (daemon) => {
  const rows = dbQuery(daemon, "SELECT value FROM settings WHERE key = 'p2p.udp_port'");
  expect(rows.length === 1, `${daemon.name}: no p2p.udp_port setting`);
  return Number(rows[0].value);
};

// A shared agent of `c`'s daemon.
const agentOf = (c, d) => c.call('agents.create', {
  spec: { provider: 'testagent', cwd: d.work, mode: 'ask' },
  client_request_id: `req-${d.name}`,
});

try {
  step = 'relay stand-in';
  relay = spawn(process.execPath, [path.join(here, '..', 'peers', 'relay-standin.mjs'), '0', '--report'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  let heard = () => {};
  readline.createInterface({ input: relay.stdout }).on('line', (l) => {
    lines.push(l);
    heard();
  });
  const line = (test, what) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`the relay stand-in never said ${what}`)), 20_000);
    heard = () => {
      const found = lines.find(test);
      if (found !== undefined) {
        clearTimeout(t);
        resolve(found);
      }
    };
    heard();
  });
  const relayUrl = `http://127.0.0.1:${Number(await line((l) => /^[0-9]+$/.test(l), 'its port'))}/`;
  const deadUrl = `http://10.254.0.1:${await freePort()}/`;

  step = 'daemons';
  const start = async (options) => {
    const d = await startDaemon({ exe, root, ...options });
    daemons.push(d);
    return d;
  };
  const [host, lone, guest] = await Promise.all([
    start({ name: 'host', acpAgent: ACP_AGENT, env: { TW_RELAY_URL: relayUrl } }),
    start({ name: 'lone', acpAgent: ACP_AGENT, env: { TW_RELAY_URL: deadUrl } }),
    start({ name: 'guest' }),
  ]);
  const [h, l, g] = await Promise.all([host, lone, guest].map((d) => Client.connect(d)));
  const [agent, loneAgent] = await Promise.all([agentOf(h, host), agentOf(l, lone)]);

  step = 'relay connected';
  await line((x) => x === 'open', 'that the host connected');
  // The invitation carries the relay the endpoint is connected to; the
  // stand-in hears the upgrade a moment before the daemon counts it, so an
  // invitation without it is withdrawn and made again (at most 10 s).
  let invited;
  let offer;
  for (let i = 0; ; i++) {
    invited = await h.call('share.invite', { agent_id: agent.id, grants: OFF, duration: 'hour' });
    offer = decode(invited.invite.uri, { host: seedOf(host), guest: seedOf(guest) });
    if (offer.relay !== '') break;
    expect(i < 100, `the host's invitations never carried its connected relay ${relayUrl}`);
    await h.call('share.end', {});
    await h.call('share.dismiss', {});
    await sleep(100);
  }

  step = 'invitation';
  expect(offer.version === 1, `version ${offer.version}`);
  expect(offer.relay === relayUrl, `relay ${JSON.stringify(offer.relay)}, the host's TW_RELAY_URL is ${relayUrl}`);
  expect(offer.key === offer.public.host,
    `the invitation carries key ${offer.key}; the host's endpoint seed gives ${offer.public.host}`);
  expect(offer.code === invited.invite.code.replace('-', '') && /^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{8}$/.test(offer.code),
    `code ${offer.code}, the host shows ${invited.invite.code}`);
  expect(offer.name === invited.computer_name && offer.name.length > 0,
    `name ${JSON.stringify(offer.name)}, the host calls itself ${JSON.stringify(invited.computer_name)}`);
  const hostAddr = `10.254.0.1:${udpPortOf(host)}`;
  expect(JSON.stringify(offer.addrs) === JSON.stringify([hostAddr]),
    `addresses ${JSON.stringify(offer.addrs)}, the host listens on ${hostAddr}`);

  step = 'QR code';
  const scanned = readQr(invited.invite.qr_svg);
  expect(scanned === invited.invite.uri, `the QR code reads ${scanned}, the URI is ${invited.invite.uri}`);

  step = 'join';
  const joined = await g.call('share.join', { invite: scanned });
  expect(joined.peer?.key === offer.key, `the guest sees key ${joined.peer?.key}, the invitation carried ${offer.key}`);
  expect(joined.peer.claimed_name === offer.name,
    `the guest sees the name ${JSON.stringify(joined.peer.claimed_name)}, the invitation carried ${JSON.stringify(offer.name)}`);
  const hostSide = await h.share((s) => s && s.session_id === joined.session_id && s.stage === 'verifying' && s.peer);
  expect(hostSide.peer.key === offer.public.guest && hostSide.peer.key !== offer.key,
    `the host sees key ${hostSide.peer.key}; the guest's endpoint seed gives ${offer.public.guest}`);
  await h.call('share.end', {});

  step = 'unreachable relay';
  const lonely = await l.call('share.invite', { agent_id: loneAgent.id, grants: OFF, duration: 'hour' });
  const loneOffer = decode(lonely.invite.uri, { lone: seedOf(lone) });
  expect(loneOffer.relay === '', `the invitation carries ${JSON.stringify(loneOffer.relay)}, which never answered`);
  expect(loneOffer.key === loneOffer.public.lone, `key ${loneOffer.key}, the seed gives ${loneOffer.public.lone}`);
  expect(JSON.stringify(loneOffer.addrs) === JSON.stringify([`10.254.0.1:${udpPortOf(lone)}`]),
    `addresses ${JSON.stringify(loneOffer.addrs)}`);
  expect(readQr(lonely.invite.qr_svg) === lonely.invite.uri, 'the second QR code reads another URI');

  for (const c of [h, l, g]) c.close();
  process.stdout.write('ok\n');
} catch (e) {
  fail(e.message);
} finally {
  clearTimeout(timer);
  for (const d of daemons) await d.stop();
  relay?.kill('SIGKILL');
  if (!process.exitCode) fs.rmSync(root, { recursive: true, force: true });
}
