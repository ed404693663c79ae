#!/usr/bin/env python3
"""Checks a table of push seals, collapse ids and signed texts made by the
daemon's push crypto with an independent implementation (the `cryptography`
package), and signs registration texts for the daemon to verify.

Usage: push_crypto_check.py TABLE.json
Prints one JSON object: {"checked": n, "errors": [...], "signed": [...]}.
Exit status 0 even when rows disagree (the caller reads "errors"); 2 when the
package is missing.
"""
import base64
import hashlib
import hmac
import json
import struct
import sys

try:
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    sys.exit(2)


def derive(content_key, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(content_key)


def v2_aad(kind, computer_id, counter):
    k, c = kind.encode(), computer_id.encode()
    return b"tarnwell-push-v2" + struct.pack(">Q", len(k)) + k + struct.pack(">Q", len(c)) + c + struct.pack(">Q", counter)


def collapse(key, ident):
    mac = hmac.new(key, ident.encode(), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac).decode().rstrip("=")[:22]


def request_text(r):
    body = bytes.fromhex(r["body"])
    lines = ["tarnwell-push-req-v1", r["method"], r["path"], str(r["ts"]), r["nonce"], hashlib.sha256(body).hexdigest()]
    return "\n".join(lines).encode()


def registration_bytes(sender, token, env, topic, ts):
    lowered = bytes(b + 32 if 65 <= b <= 90 else b for b in token.encode())
    return (b"tarnwell-push-register-v1\n" + sender + hashlib.sha256(lowered).digest() + bytes([env]) + topic.encode()
            + b"\n" + struct.pack(">Q", ts))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        table = json.load(f)
    errors, signed, checked = [], [], 0

    for i, s in enumerate(table["seals"]):
        key = bytes.fromhex(s["key"])
        sealed = base64.b64decode(s["sealed"], validate=True)
        plaintext = bytes.fromhex(s["plaintext"])
        nonce, body = sealed[:12], sealed[12:]
        if s["scheme"] == 1:
            aead_key, aad = key, b"tarnwell-push-v1"
        else:
            aead_key = derive(key, b"tarnwell-push-v2/seal")
            aad = v2_aad(s["kind"], s["computer_id"], s["counter"])
        try:
            opened = ChaCha20Poly1305(aead_key).decrypt(nonce, body, aad)
        except Exception as e:  # noqa: BLE001 - any failure is a disagreement
            errors.append(f"seal {i}: does not open: {e!r}")
            continue
        if opened != plaintext:
            errors.append(f"seal {i}: opens to other bytes")
        if nonce + ChaCha20Poly1305(aead_key).encrypt(nonce, plaintext, aad) != sealed:
            errors.append(f"seal {i}: sealing again gives other bytes")
        if s["scheme"] == 2 and bytes.fromhex(s["aad"]) != aad:
            errors.append(f"seal {i}: additional data differs")
        checked += 1

    for i, c in enumerate(table["collapse"]):
        key = bytes.fromhex(c["key"])
        if collapse(key, c["id"]) != c["v1"]:
            errors.append(f"collapse {i}: v1 differs")
        if collapse(derive(key, b"tarnwell-push-v2/collapse"), c["id"]) != c["v2"]:
            errors.append(f"collapse {i}: v2 differs")
        checked += 1

    for i, r in enumerate(table["requests"]):
        if request_text(r) != bytes.fromhex(r["message"]):
            errors.append(f"request {i}: text differs")
        checked += 1

    for i, r in enumerate(table["registrations"]):
        sender = bytes.fromhex(r["sender"])
        message = registration_bytes(sender, r["token"], r["env"], r["topic"], r["ts"])
        if message != bytes.fromhex(r["message"]):
            errors.append(f"registration {i}: bytes differ")
        checked += 1
        phone = Ed25519PrivateKey.generate()
        public = phone.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        signed.append({"public": public.hex(), "message": message.hex(), "signature": phone.sign(message).hex()})

    json.dump({"checked": checked, "errors": errors, "signed": signed}, sys.stdout)


if __name__ == "__main__":
    main()
