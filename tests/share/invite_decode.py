#!/usr/bin/env python3
"""Reads a share invitation URI on its own, without the daemon's codec.

Reads one JSON object on stdin:
  {"uri": "tarnwell://share/...", "seeds": {"<name>": "<64 hex digits>", ...}}
and writes one JSON object on stdout:
  {"version", "key", "code", "relay", "name", "addrs": ["a.b.c.d:port", ...],
   "public": {"<name>": "<64 hex digits>", ...}}
"key" is the endpoint key the invitation carries (lower-case hex); "public"
holds the Ed25519 public key of each given seed (python3-cryptography).
A URI that breaks the layout exits 1 with the reason on stderr.

The layout: "tarnwell://share/" and RFC 4648 base32 (no padding, any case,
canonical) of: version 1, 32 key bytes, 8 code bytes ('A'-'Z', '0'-'9'),
relay URL (length byte, UTF-8), name (length byte, at most 40 bytes, UTF-8,
no control character), address count (0-2) and per address 4 IPv4 bytes
and a big-endian port, on a private network; nothing after them.
"""
import base64
import ipaddress
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PREFIX = "tarnwell://share/"
PRIVATE = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16")]


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(1)


def unbase32(body):
    upper = body.upper()
    if any(c not in "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" for c in upper):
        fail("a character outside base32")
    padded = upper + "=" * (-len(upper) % 8)
    try:
        data = base64.b32decode(padded)
    except ValueError as e:
        fail(f"not base32: {e}")
    if base64.b32encode(data).decode().rstrip("=") != upper:
        fail("not canonical base32")
    return data


class Cursor:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n, what):
        if self.at + n > len(self.data):
            fail(f"truncated in {what}")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def text(self, what):
        n = self.take(1, what)[0]
        try:
            return self.take(n, what).decode("utf-8")
        except UnicodeDecodeError as e:
            fail(f"{what} is not UTF-8: {e}")


def decode(uri):
    uri = uri.strip()
    if not uri.startswith(PREFIX):
        fail("no tarnwell://share/ prefix")
    cur = Cursor(unbase32(uri[len(PREFIX):]))
    version = cur.take(1, "version")[0]
    if version != 1:
        fail(f"version {version}")
    key = cur.take(32, "key").hex()
    code = cur.take(8, "code").decode("ascii", errors="replace")
    if not all(c.isascii() and (c.isupper() or c.isdigit()) for c in code):
        fail(f"code {code!r}")
    relay = cur.text("relay")
    name = cur.text("name")
    if len(name.encode()) > 40 or any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in name):
        fail(f"name {name!r}")
    count = cur.take(1, "count")[0]
    if count > 2:
        fail(f"{count} addresses")
    addrs = []
    for _ in range(count):
        raw = cur.take(6, "address")
        ip = ipaddress.ip_address(raw[:4])
        if not any(ip in n for n in PRIVATE):
            fail(f"address {ip} is not private")
        addrs.append(f"{ip}:{int.from_bytes(raw[4:], 'big')}")
    if cur.at != len(cur.data):
        fail("trailing bytes")
    return {"version": version, "key": key, "code": code, "relay": relay, "name": name, "addrs": addrs}


def public_of(seed_hex):
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def main():
    request = json.load(sys.stdin)
    out = decode(request["uri"])
    out["public"] = {name: public_of(seed) for name, seed in request.get("seeds", {}).items()}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
