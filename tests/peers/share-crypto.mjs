// The shared-session constructions built again on @noble: the twelve digits,
// the resume and terms digests, the nonce commitment, session-key
// signatures and certificates (strict verification, zip215 off), and the
// WHATWG URL parser's view of relay texts. Reads one JSON object on stdin,
// writes one JSON object on stdout:
//   {"cases":[{"session_id","host_endpoint","guest_endpoint","host_session_seed",
//              "guest_session_seed","host_nonce","guest_nonce","endpoint_seed",
//              "resume_at","rules_version","rules_text","host_grants":[7],
//              "guest_grants":[7],"ends_at","our_signature","our_certificate"}],
//    "urls":["https://..."]}
//   -> {"cases":[{"digits","resume_request","resume_answer","accept","commitment",
//                 "host_session","signature","certificate","our_signature_ok",
//                 "our_certificate_ok"}],
//       "urls":[{"ok","protocol"}]}
// Byte strings are lower-case hex; times are decimal texts (64-bit).
// It also walks share logs: {"logs":[{"session_id","identity":"<state text>",
// "rows":[rows as `sqlite3 -json` prints them]}]} -> {"logs":[{"intact",
// "bad_seq"}]}, "bad_seq" the stored seq of the first row that fails (null
// when intact).
import { ed25519 } from '@noble/curves/ed25519.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, concatBytes, hexToBytes, utf8ToBytes } from '@noble/hashes/utils.js';

function u32be(n) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n, false);
  return b;
}
function i64be(text) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigInt64(0, BigInt(text), false);
  return b;
}
const pre = (bytes) => concatBytes(u32be(bytes.length), bytes);
const labelled = (label, ...fields) => sha256(concatBytes(utf8ToBytes(label), new Uint8Array([0]), ...fields));

// Read and edit as they are; command, git, delete, network 0 or 1; screen 0.
function capped(levels) {
  return new Uint8Array(levels.map((v, i) => (i <= 1 ? v : i === 6 ? 0 : v ? 1 : 0)));
}

function one(c) {
  const sid = utf8ToBytes(c.session_id);
  const hostEndpoint = hexToBytes(c.host_endpoint);
  const guestEndpoint = hexToBytes(c.guest_endpoint);
  const hostSeed = hexToBytes(c.host_session_seed);
  const hostSession = ed25519.getPublicKey(hostSeed);
  const guestSession = ed25519.getPublicKey(hexToBytes(c.guest_session_seed));
  const hostNonce = hexToBytes(c.host_nonce);
  const guestNonce = hexToBytes(c.guest_nonce);

  const sas = labelled('tarnwell-share-sas/1', pre(sid), pre(hostEndpoint), pre(guestEndpoint), pre(hostSession),
                       pre(guestSession), pre(hostNonce), pre(guestNonce));
  const n = new DataView(sas.buffer, sas.byteOffset, 8).getBigUint64(0, false) % 1000000000000n;
  const digits = n.toString().padStart(12, '0');

  const resume = (dir) => labelled('tarnwell-share-resume/1', pre(sid), i64be(c.resume_at), new Uint8Array([dir]));
  const accept = labelled('tarnwell-share-accept/1', pre(sid), hostEndpoint, guestEndpoint, hostSession, guestSession,
                          u32be(c.rules_version), sha256(utf8ToBytes(c.rules_text)), capped(c.host_grants),
                          capped(c.guest_grants), i64be(c.ends_at));

  const endpointSeed = hexToBytes(c.endpoint_seed);
  const certMessage = concatBytes(utf8ToBytes('tarnwell-share-session-key/1'), new Uint8Array([0]), hostSession);
  const strict = { zip215: false };
  return {
    digits,
    resume_request: bytesToHex(resume(1)),
    resume_answer: bytesToHex(resume(0)),
    accept: bytesToHex(accept),
    commitment: bytesToHex(sha256(guestNonce)),
    host_session: bytesToHex(hostSession),
    signature: bytesToHex(ed25519.sign(accept, hostSeed)),
    certificate: bytesToHex(ed25519.sign(certMessage, endpointSeed)),
    our_signature_ok: ed25519.verify(hexToBytes(c.our_signature), accept, hostSession, strict),
    our_certificate_ok: ed25519.verify(hexToBytes(c.our_certificate), certMessage,
                                       ed25519.getPublicKey(endpointSeed), strict),
  };
}

function url(text) {
  try {
    return { ok: true, protocol: new URL(text).protocol };
  } catch {
    return { ok: false, protocol: '' };
  }
}

// The share log's integrity walk: line digest, strict signature by the
// writer's key from the identity, chain hash from 32 zero bytes.
function u64be(value) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt.asUintN(64, BigInt(value)), false);
  return b;
}
const SIDES = ['host', 'guest'];
const EVENTS = ['invite_created', 'invite_failed', 'joined', 'mismatch', 'key_changed', 'accepted', 'rules_changed',
                'grants_changed', 'asked', 'allowed', 'denied', 'expired', 'withdrawn', 'blocked', 'trust_skipped',
                'file_read', 'file_changed', 'command_run', 'extended', 'link_lost', 'link_back', 'ended'];
const HEX = /^[0-9a-fA-F]*$/;

function walk(log) {
  const identity = JSON.parse(log.identity);
  const keys = { host: Uint8Array.from(identity.host), guest: Uint8Array.from(identity.guest) };
  const counts = { host: 0n, guest: 0n };
  let line = 0n;
  let prevText = '';
  let prev = new Uint8Array(32);
  for (const row of log.rows) {
    const seq = BigInt(row.seq);
    const bad = { intact: false, bad_seq: Number(seq) };
    if (row.session_id !== log.session_id) return bad;
    if (seq !== line + 1n) return bad;
    if (row.prev !== prevText) return bad;
    const detail = utf8ToBytes(row.detail);
    if (detail.length > 2000) return bad;
    if (!SIDES.includes(row.origin)) return bad;
    counts[row.origin] += 1n;
    if (BigInt(row.origin_seq) !== counts[row.origin]) return bad;
    if (!SIDES.includes(row.side) || !EVENTS.includes(row.event)) return bad;
    const digest = labelled('tarnwell-share-log/1', pre(utf8ToBytes(log.session_id)), pre(utf8ToBytes(row.origin)),
                            u32be(8), u64be(row.origin_seq), u32be(8), i64be(String(row.at)),
                            pre(utf8ToBytes(row.side)), pre(utf8ToBytes(row.event)), pre(detail));
    if (row.sig.length !== 128 || !HEX.test(row.sig)) return bad;
    const sig = hexToBytes(row.sig.toLowerCase());
    let ok = false;
    try {
      ok = ed25519.verify(sig, digest, keys[row.origin], { zip215: false });
    } catch {
      ok = false;
    }
    if (!ok) return bad;
    const hash = sha256(concatBytes(utf8ToBytes('tarnwell-share-chain/1'), new Uint8Array([0]), prev, digest, sig));
    if (bytesToHex(hash) !== row.hash) return bad;
    prevText = row.hash;
    prev = hash;
    line = seq;
  }
  return { intact: true, bad_seq: null };
}

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const input = JSON.parse(Buffer.concat(chunks).toString('utf8'));
process.stdout.write(JSON.stringify({ cases: (input.cases ?? []).map(one), urls: (input.urls ?? []).map(url),
                                      logs: (input.logs ?? []).map(walk) }));
