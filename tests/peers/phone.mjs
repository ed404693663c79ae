// An independent phone for the phone-link tests: proves its endpoint key in
// the hello, checks the daemon's answering signature, and signs device
// approvals over params it canonicalises itself. Built only on npm's
// @noble/curves and @noble/hashes.
//
//   node phone.mjs <request.json>   prints one JSON answer on stdout
//
// Requests (byte strings in lower-case hex):
//   {"op":"prove", phone_seed, daemon_key, hello, server_hello, nonce, phone_challenge}
//     -> {"proof": 96-byte frame payload}
//   {"op":"check", phone_key, daemon_key, hello, server_hello, nonce, phone_challenge, daemon_sig}
//     -> {"ok": bool}
//   {"op":"approve", key, requests: [{method, params_text (JSON or null), nonce (base64)}]}
//     -> {"public_key": base64 of the uncompressed point, "sigs": [base64 of r||s], "canonical": [...]}
//   {"op":"vectors", ed_seed, ed_message, p256_key, p256_messages: [text]}
//     -> {"ed_public", "ed_sig", "p256_sigs": [hex r||s]}
import { readFileSync } from 'node:fs';
import { ed25519 } from '@noble/curves/ed25519.js';
import { p256 } from '@noble/curves/nist.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { transcript } from './proof.mjs';

const req = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const b64 = (u8) => Buffer.from(u8).toString('base64');
const fromB64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));

// Sorted keys (by their UTF-8 bytes), minimal escapes, plain numbers.
function canonical(v) {
  if (v === null || typeof v === 'boolean' || typeof v === 'string') return JSON.stringify(v);
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new Error('non-finite number');
    return JSON.stringify(v);
  }
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}';
}

function approvalMessage(method, paramsText, nonce) {
  const canon = paramsText === null ? 'null' : canonical(JSON.parse(paramsText));
  const m = utf8ToBytes(method);
  const len = new Uint8Array(8);
  new DataView(len.buffer).setBigUint64(0, BigInt(m.length), false);
  return { canon, msg: concatBytes(utf8ToBytes('tarnwell-approval-device-v1'), len, m, sha256(utf8ToBytes(canon)), nonce) };
}

let out;
switch (req.op) {
  case 'prove': {
    const seed = hexToBytes(req.phone_seed);
    const t = transcript(1, ed25519.getPublicKey(seed), hexToBytes(req.daemon_key), hexToBytes(req.phone_challenge),
                         hexToBytes(req.nonce), hexToBytes(req.hello), hexToBytes(req.server_hello));
    out = { proof: bytesToHex(concatBytes(hexToBytes(req.phone_challenge), ed25519.sign(t, seed))) };
    break;
  }
  case 'check': {
    const t = transcript(2, hexToBytes(req.phone_key), hexToBytes(req.daemon_key), hexToBytes(req.phone_challenge),
                         hexToBytes(req.nonce), hexToBytes(req.hello), hexToBytes(req.server_hello));
    out = { ok: ed25519.verify(hexToBytes(req.daemon_sig), t, hexToBytes(req.daemon_key)) };
    break;
  }
  case 'approve': {
    const key = hexToBytes(req.key);
    const sigs = [];
    const canon = [];
    for (const r of req.requests) {
      const { canon: c, msg } = approvalMessage(r.method, r.params_text, fromB64(r.nonce));
      canon.push(c);
      sigs.push(b64(p256.sign(msg, key)));
    }
    out = { public_key: b64(p256.getPublicKey(key, false)), sigs, canonical: canon };
    break;
  }
  case 'vectors': {
    const seed = hexToBytes(req.ed_seed);
    out = {
      ed_public: bytesToHex(ed25519.getPublicKey(seed)),
      ed_sig: bytesToHex(ed25519.sign(hexToBytes(req.ed_message), seed)),
      p256_sigs: req.p256_messages.map((m) => bytesToHex(p256.sign(utf8ToBytes(m), hexToBytes(req.p256_key), { lowS: false }))),
    };
    break;
  }
  default:
    throw new Error('unknown op ' + req.op);
}
process.stdout.write(JSON.stringify(out) + '\n');
