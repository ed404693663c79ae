// The hello proof's transcript, shared by the test phones (phone.mjs,
// phone-sim.mjs): the prefix, the role, both keys, both challenges and the
// SHA-256 of the hello and the answer as they travelled.
import { sha256 } from '@noble/hashes/sha2.js';
import { concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';

function u32be(n) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n, false);
  return b;
}

export function transcript(role, phoneKey, daemonKey, phoneChallenge, nonce, hello, serverHello) {
  const digest = sha256(concatBytes(u32be(hello.length), hello, u32be(serverHello.length), serverHello));
  return concatBytes(utf8ToBytes('tarnwell-p2p-proof-v1'), new Uint8Array([0, 0, 0, 1, role]), phoneKey, daemonKey,
                     phoneChallenge, nonce, digest);
}
