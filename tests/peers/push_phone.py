#!/usr/bin/env python3
"""A phone's half of a push registration, for tests: signs the registration
of an APNs token for one computer's push key with an Ed25519 key made from a
seed, as the phone app does.

  push_phone.py SENDER_B64 TOKEN ENV TOPIC TS SEED_HEX

ENV is "sandbox" or "production"; SEED_HEX is 32 bytes in hexadecimal.
Prints one JSON line {"phone_key": base64, "sig": base64}.

The signed bytes: "tarnwell-push-register-v1" "\\n", the sender key (32
bytes), SHA-256 of the token with A-Z lower-cased, the environment byte (0
sandbox, 1 production), the topic, "\\n", the time stamp as 8 bytes
big-endian.

Needs Python's `cryptography` package (Debian's python3-cryptography).
"""
import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def lower_ascii(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def main():
    sender_b64, token, env, topic, ts, seed_hex = sys.argv[1:7]
    sender = base64.b64decode(sender_b64, validate=True)
    message = (b"tarnwell-push-register-v1\n" + sender + hashlib.sha256(lower_ascii(token).encode()).digest()
               + bytes([1 if env == "production" else 0]) + topic.encode() + b"\n" + struct.pack(">Q", int(ts)))
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print(json.dumps({"phone_key": base64.b64encode(public).decode(),
                      "sig": base64.b64encode(key.sign(message)).decode()}))


if __name__ == "__main__":
    main()
