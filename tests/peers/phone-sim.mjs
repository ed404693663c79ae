// A phone on an independent QUIC stack (@matrixai/quic: quiche with
// BoringSSL) with its own Ed25519 certificate, for the QUIC endpoint's
// interop tests. JSON lines: one command per line on stdin, one answer per
// line on stdout.
//
//   start                 -> {"event":"ready","key":<hex of the phone's Ed25519 key>}
//   {"op":"connect","port":N,"server_key":hex,"label":"a/1"}
//                         -> {"ok":true} | {"ok":false,"error":text,"code":n}
//                            (the server's certificate must carry server_key)
//   {"op":"echo","sizes":[n,...]}
//                         -> sends frames (4-byte big-endian length, then the
//                            payload) of these sizes on a new stream, finishes
//                            it and reads the frames back: {"ok":bool}
//   {"op":"wait_close"}   -> {"closed":{"app":bool,"code":n,"reason":text}}
//   {"op":"exit"}
//
// The phone link's control stream (one per connection, opened by "hello"):
//   {"op":"hello","text":json,"proof":bool}
//                         -> sends the hello frame and reads the answer; with
//                            proof and an accepted answer, sends the 96-byte
//                            proof (signed with @noble/curves over the exact
//                            bytes that travelled) and checks the daemon's
//                            64-byte signature: {"answer":text,"sig_ok":bool}
//   {"op":"answer","proof":bool}
//                         -> reads the next answer of the hello (after a
//                            "pending" one) and, with proof, proves as "hello"
//                            does: {"answer":text,"sig_ok":bool}
//   {"op":"offer","uri":u} -> reads a pairing offer URI ("tarnwell://pair/" and
//                            base32): {"key":hex,"code":text,"name":text,
//                            "number":the confirmation number this phone
//                            shows for that daemon key and code}
//   {"op":"send","text":t} -> one frame: {"ok":true}
//   {"op":"send_header","length":n}
//                         -> only a 4-byte frame header: {"ok":true}
//   {"op":"recv_match","contains":t}
//                         -> reads frames until one contains t: {"frame":text},
//                            or {"end":true} when the stream or the connection ends
import 'reflect-metadata';
import { webcrypto } from 'node:crypto';
import readline from 'node:readline';
import * as x509 from '@peculiar/x509';
import { QUICClient, events, native } from '@matrixai/quic';
import { ed25519 } from '@noble/curves/ed25519.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { transcript } from './proof.mjs';

x509.cryptoProvider.set(webcrypto);
const hex = (u8) => Buffer.from(u8).toString('hex');
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// The phone's Ed25519 seed: signs the hello proof here and, imported into
// WebCrypto, the certificate.
const seed = ed25519.utils.randomSecretKey();
const pkcs8Der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seed)]);
const keys = {
  privateKey: await webcrypto.subtle.importKey('pkcs8', pkcs8Der, { name: 'Ed25519' }, true, ['sign']),
  publicKey: await webcrypto.subtle.importKey('raw', ed25519.getPublicKey(seed), { name: 'Ed25519' }, true, ['verify']),
};
const cert = await x509.X509CertificateGenerator.createSelfSigned({
  serialNumber: '01',
  name: 'CN=phone',
  notBefore: new Date(Date.now() - 3600_000),
  notAfter: new Date(Date.now() + 86400_000),
  signingAlgorithm: { name: 'Ed25519' },
  keys,
});
const pkcs8 = Buffer.from(await webcrypto.subtle.exportKey('pkcs8', keys.privateKey)).toString('base64');
const keyPem = `-----BEGIN PRIVATE KEY-----\n${pkcs8.match(/.{1,64}/g).join('\n')}\n-----END PRIVATE KEY-----\n`;
const myKey = hex(new Uint8Array(await webcrypto.subtle.exportKey('raw', keys.publicKey)));

// The raw Ed25519 key of a DER certificate (the last 32 bytes of its SPKI),
// or null for another key type.
function ed25519Key(der) {
  const c = new x509.X509Certificate(der);
  if (c.publicKey.algorithm.name !== 'Ed25519') return null;
  return hex(new Uint8Array(c.publicKey.rawData).slice(-32));
}

let client = null;
let closed = null;
let closedWaiters = [];

function onClose(err) {
  const data = err?.data ?? {};
  closed = {
    app: !!data.isApp,
    code: Number(data.errorCode ?? -1),
    reason: data.reason ? Buffer.from(data.reason).toString('utf8') : '',
  };
  for (const w of closedWaiters) w(closed);
  closedWaiters = [];
}

let serverKey = null;
let control = null;

async function connect({ port, server_key, label }) {
  serverKey = server_key;
  closed = null;
  control = null;
  try {
    client = await QUICClient.createQUICClient({
      host: '127.0.0.1',
      port,
      localHost: '127.0.0.1',
      crypto: { ops: { randomBytes: async (buf) => { webcrypto.getRandomValues(new Uint8Array(buf)); } } },
      config: {
        key: keyPem,
        cert: cert.toString('pem'),
        verifyPeer: true,
        verifyCallback: async (certs) => {
          const k = certs.length ? ed25519Key(certs[0]) : null;
          return k === server_key ? undefined : native.CryptoError.BadCertificate;
        },
        applicationProtos: [label],
        maxIdleTimeout: 20000,
      },
    });
    client.connection.addEventListener(events.EventQUICConnectionClose.name, (evt) => onClose(evt.detail), { once: true });
    return { ok: true };
  } catch (e) {
    const data = e?.data ?? e?.cause?.data ?? {};
    return { ok: false, error: String(e?.message ?? e), code: Number(data.errorCode ?? -1) };
  }
}

// Exactly n bytes (chunks are joined once, not on every read), or null at
// the end of the stream.
async function readExact(reader, state, n) {
  while (state.len < n) {
    const { value, done } = await reader.read();
    if (done) return null;
    state.chunks.push(Buffer.from(value));
    state.len += value.length;
  }
  const all = state.chunks.length === 1 ? state.chunks[0] : Buffer.concat(state.chunks, state.len);
  const out = all.subarray(0, n);
  const rest = all.subarray(n);
  state.chunks = rest.length ? [rest] : [];
  state.len = rest.length;
  return out;
}

async function echo({ sizes }) {
  const stream = client.connection.newStream('bidi');
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  const payloads = sizes.map((n, i) => {
    const p = Buffer.alloc(n);
    for (let j = 0; j < n; j++) p[j] = (j * 7 + i) & 0xff;
    return p;
  });
  const sending = (async () => {
    for (const p of payloads) {
      const h = Buffer.alloc(4);
      h.writeUInt32BE(p.length);
      await writer.write(h);
      for (let at = 0; at < p.length; at += 1 << 20) await writer.write(p.subarray(at, at + (1 << 20)));
    }
    await writer.close();
  })();
  const state = { chunks: [], len: 0 };
  let ok = true;
  for (const p of payloads) {
    const h = await readExact(reader, state, 4);
    if (!h || h.readUInt32BE(0) !== p.length) { ok = false; break; }
    const body = await readExact(reader, state, p.length);
    if (!body || !body.equals(p)) { ok = false; break; }
  }
  await sending;
  return { ok };
}

// The promise's value, or `fallback` after 15 s (a test never hangs on us).
function bounded(promise, fallback) {
  let timer;
  const late = new Promise((r) => { timer = setTimeout(() => r(fallback), 15000); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function frame(bytes) {
  const h = Buffer.alloc(4);
  h.writeUInt32BE(bytes.length);
  return Buffer.concat([h, Buffer.from(bytes)]);
}

// The next frame of the control stream, or null at its end.
async function readFrame() {
  const h = await readExact(control.reader, control.state, 4);
  if (!h) return null;
  const body = await readExact(control.reader, control.state, h.readUInt32BE(0));
  return body;
}

async function hello({ text, proof }) {
  const stream = client.connection.newStream('bidi');
  control = { writer: stream.writable.getWriter(), reader: stream.readable.getReader(), state: { chunks: [], len: 0 } };
  control.helloBytes = utf8ToBytes(text);
  await control.writer.write(frame(control.helloBytes));
  return answerOf({ proof });
}

async function answerOf({ proof }) {
  const helloBytes = control.helloBytes;
  const answer = await readFrame();
  if (!answer) return { answer: null };
  const parsed = JSON.parse(answer.toString('utf8'));
  if (!proof || parsed.type !== 'accepted') return { answer: answer.toString('utf8') };
  const nonce = new Uint8Array(parsed.proof);
  const mine = ed25519.utils.randomSecretKey();  // 32 random bytes
  const daemonKey = new Uint8Array(Buffer.from(serverKey, 'hex'));
  const t1 = transcript(1, ed25519.getPublicKey(seed), daemonKey, mine, nonce, helloBytes, new Uint8Array(answer));
  await control.writer.write(frame(concatBytes(mine, ed25519.sign(t1, seed))));
  const sig = await readFrame();
  const t2 = transcript(2, ed25519.getPublicKey(seed), daemonKey, mine, nonce, helloBytes, new Uint8Array(answer));
  const ok = !!sig && sig.length === 64 && ed25519.verify(new Uint8Array(sig), t2, daemonKey);
  return { answer: answer.toString('utf8'), sig_ok: ok };
}

// RFC 4648 base32 without padding.
function unbase32(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const out = [];
  let bits = 0, value = 0;
  for (const ch of text) {
    const v = alphabet.indexOf(ch);
    if (v < 0) throw new Error(`bad base32 symbol ${ch}`);
    value = (value << 5) | v;
    bits += 5;
    if (bits >= 8) { out.push((value >>> (bits - 8)) & 0xff); bits -= 8; }
  }
  return Uint8Array.from(out);
}

function offer({ uri }) {
  const prefix = 'tarnwell://pair/';
  if (!uri.startsWith(prefix)) return { error: 'not a pairing offer' };
  const p = unbase32(uri.slice(prefix.length));
  if (p[0] !== 2) return { error: `format ${p[0]}` };
  const key = p.slice(1, 33);
  const code = Buffer.from(p.slice(33, 41)).toString('latin1').trim();
  let at = 41;
  at += 1 + p[at];  // relay
  const name = Buffer.from(p.slice(at + 1, at + 1 + p[at])).toString('utf8');
  const d = sha256(concatBytes(utf8ToBytes('tarnwell-pairing-confirmation-v1'), key, utf8ToBytes(myKey), utf8ToBytes(code)));
  const n = ((d[0] << 24) >>> 0) + (d[1] << 16) + (d[2] << 8) + d[3];
  return { key: hex(key), code, name, number: String(n % 10000).padStart(4, '0') };
}

async function recvMatch({ contains }) {
  try {
    for (;;) {
      const f = await readFrame();
      if (!f) return { end: true };
      const text = f.toString('utf8');
      if (text.includes(contains)) return { frame: text };
    }
  } catch (e) {
    return { end: true, error: String(e?.message ?? e) };
  }
}

say({ event: 'ready', key: myKey });
const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  const cmd = JSON.parse(line);
  if (cmd.op === 'connect') say(await connect(cmd));
  else if (cmd.op === 'echo') say(await echo(cmd));
  else if (cmd.op === 'hello') say(await bounded(hello(cmd), { answer: null, timeout: true }));
  else if (cmd.op === 'answer') say(await bounded(answerOf(cmd), { answer: null, timeout: true }));
  else if (cmd.op === 'offer') say(offer(cmd));
  else if (cmd.op === 'send') { await control.writer.write(frame(utf8ToBytes(cmd.text))); say({ ok: true }); }
  else if (cmd.op === 'send_header') {
    const h = Buffer.alloc(4);
    h.writeUInt32BE(cmd.length);
    await control.writer.write(h);
    say({ ok: true });
  }
  else if (cmd.op === 'recv_match') say(await bounded(recvMatch(cmd), { end: true, timeout: true }));
  else if (cmd.op === 'wait_close')
    say({ closed: closed ?? await bounded(new Promise((r) => closedWaiters.push(r)), { timeout: true }) });
  else if (cmd.op === 'exit') break;
}
process.exit(0);
