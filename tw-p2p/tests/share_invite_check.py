"""Reads share invitations with Python's own base32 decoder, and writes some.

stdin: {"read": [uri, ...], "write": [{"key", "code", "relay", "name", "addrs": [[ip, port]], "lower"}]}
stdout: {"read": [{"version", "key", "code", "relay", "name", "addrs", "end"}], "write": [uri, ...]}
Keys are hex; texts are JSON strings; "end" is the payload length the fields account for.
"""
import base64
import ipaddress
import json
import struct
import sys

PREFIX = "tarnwell://share/"


def read(uri):
    body = uri[len(PREFIX):]
    payload = base64.b32decode(body + "=" * (-len(body) % 8))
    at = 0
    version = payload[at]
    at += 1
    key = payload[at:at + 32].hex()
    at += 32
    code = payload[at:at + 8].decode("ascii")
    at += 8
    n = payload[at]
    relay = payload[at + 1:at + 1 + n].decode("utf-8")
    at += 1 + n
    n = payload[at]
    name = payload[at + 1:at + 1 + n].decode("utf-8")
    at += 1 + n
    count = payload[at]
    at += 1
    addrs = []
    for _ in range(count):
        ip = str(ipaddress.IPv4Address(payload[at:at + 4]))
        (port,) = struct.unpack(">H", payload[at + 4:at + 6])
        addrs.append([ip, port])
        at += 6
    return {"version": version, "key": key, "code": code, "relay": relay, "name": name, "addrs": addrs,
            "end": at, "size": len(payload)}


def write(spec):
    relay = spec["relay"].encode("utf-8")
    name = spec["name"].encode("utf-8")
    payload = bytes([1]) + bytes.fromhex(spec["key"]) + spec["code"].encode("ascii")
    payload += bytes([len(relay)]) + relay + bytes([len(name)]) + name + bytes([len(spec["addrs"])])
    for ip, port in spec["addrs"]:
        payload += ipaddress.IPv4Address(ip).packed + struct.pack(">H", port)
    body = base64.b32encode(payload).decode("ascii").rstrip("=")
    return PREFIX + (body.lower() if spec.get("lower") else body)


def main():
    table = json.load(sys.stdin)
    json.dump({"read": [read(u) for u in table.get("read", [])],
               "write": [write(s) for s in table.get("write", [])]}, sys.stdout)


main()
