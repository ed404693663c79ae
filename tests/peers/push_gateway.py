#!/usr/bin/env python3
"""A loopback stand-in of the push gateway for tests: HTTPS (HTTP/1.1 with
keep-alive) on 127.0.0.1 with a self-signed certificate made at start, a
control channel on standard input and output, and a journal of every request
with its own checks of the signed headers and the sealed payloads.

Start: it prints one JSON line {"port": n, "cert_pem": "..."}.
Then each line read from standard input is one command (a JSON object) and
gets one JSON line back:
  {"op": "answer", "method": "POST", "path": "/v1/push", "status": 204,
   "body": "", "content_type": "application/json", "hold": false,
   "close": false}                    how that endpoint answers from now on
                                      (hold: wait for "release"; close: close
                                      the connection without answering);
                                      an endpoint without an answer gets 204
  {"op": "release"}                   lets every held request answer
  {"op": "wait", "count": n}          waits (up to 20 s) until n requests are
                                      in the journal; {"count": n}
  {"op": "journal"}                   {"entries": [...]} (and empties it)
  {"op": "clock", "ts": n}            the time stamp `x-tw-ts` must carry
  {"op": "content_key", "key_b64": k} a content key to open sealed payloads
  {"op": "quit"}
A journal entry: method, path, headers (name and value pairs in order), body
(text), conn (connection number from 1), and the checks: sig_ok (null for an
unsigned request), nonce_fresh, ts_ok (null before a "clock"), opened (the
plain texts of the sealed payloads in the body, "<no key>" or
"<does not open>" where that fails), live_opened (the plain text of a
live-activity push's content_state "sealed", opened with whichever content
key opens it under the v1 associated data; "<does not open>" when none
does; null without one).

Needs Python's `cryptography` package (Debian's python3-cryptography).
"""
import base64
import datetime
import hashlib
import http.server
import ipaddress
import json
import socket
import ssl
import struct
import sys
import tempfile
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

lock = threading.Condition()
answers = {}       # (method, path) -> answer
journal = []
seen_nonces = set()
content_keys = {}  # key_id -> key bytes
state = {"ts": None, "released": 0, "connections": 0}


def certificate(common_name="push gateway stand-in", days=7, addresses=("127.0.0.1",)):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    names = [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses] + [x509.DNSName("localhost")]
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=days))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    return cert.public_bytes(serialization.Encoding.PEM), key_pem


def v2_open(key, seal, nonce, body):
    k, c = seal["kind"].encode(), seal["computer_id"].encode()
    aad = (b"tarnwell-push-v2" + struct.pack(">Q", len(k)) + k + struct.pack(">Q", len(c)) + c
           + struct.pack(">Q", seal["counter"]))
    derived = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"tarnwell-push-v2/seal").derive(key)
    return ChaCha20Poly1305(derived).decrypt(nonce, body, aad)


def open_sealed(item):
    key = content_keys.get(item.get("key_id"))
    if key is None:
        return "<no key>"
    try:
        sealed = base64.b64decode(item["ciphertext_b64"], validate=True)
        nonce, body = sealed[:12], sealed[12:]
        if item.get("seal_v2"):
            return v2_open(key, item["seal_v2"], nonce, body).decode()
        return ChaCha20Poly1305(key).decrypt(nonce, body, b"tarnwell-push-v1").decode()
    except Exception:  # noqa: BLE001 - any failure is reported as such
        return "<does not open>"


def sealed_items(body):
    try:
        value = json.loads(body)
    except ValueError:
        return []
    if not isinstance(value, dict):
        return []
    items = [value] if "ciphertext_b64" in value else []
    items += [o for o in value.get("offline") or [] if isinstance(o, dict)]
    return items


def open_live(body):
    try:
        value = json.loads(body)
        sealed = value["live"]["content_state"]["sealed"]
    except (ValueError, KeyError, TypeError):
        return None
    try:
        raw = base64.b64decode(sealed, validate=True)
    except Exception:  # noqa: BLE001
        return "<does not open>"
    for key in content_keys.values():
        try:
            return ChaCha20Poly1305(key).decrypt(raw[:12], raw[12:], b"tarnwell-push-v1").decode()
        except Exception:  # noqa: BLE001 - try the next key
            continue
    return "<does not open>"


def check_signature(method, path, headers, body):
    h = {k.lower(): v for k, v in headers}
    if "x-tw-sig" not in h:
        return None, None, None
    try:
        text = "\n".join(["tarnwell-push-req-v1", method, path, h["x-tw-ts"], h["x-tw-nonce"],
                          hashlib.sha256(body).hexdigest()]).encode()
        key = Ed25519PublicKey.from_public_bytes(base64.b64decode(h["x-tw-key"], validate=True))
        key.verify(base64.b64decode(h["x-tw-sig"], validate=True), text)
        sig_ok = True
    except Exception:  # noqa: BLE001
        sig_ok = False
    nonce = h.get("x-tw-nonce", "")
    fresh = len(nonce) == 32 and nonce not in seen_nonces
    seen_nonces.add(nonce)
    ts_ok = None if state["ts"] is None else h.get("x-tw-ts") == str(state["ts"])
    return sig_ok, fresh, ts_ok


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    context = None

    def setup(self):
        try:
            self.request = self.context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            self.request = None
            self.rfile = self.wfile = None
            return
        with lock:
            state["connections"] += 1
            self.conn = state["connections"]
        super().setup()

    def handle(self):
        if self.request is not None:
            try:
                super().handle()
            except (ssl.SSLError, OSError):
                pass

    def finish(self):
        if self.request is not None:
            try:
                super().finish()
            except (ssl.SSLError, OSError):
                pass

    def log_message(self, *args):
        pass

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = list(self.headers.items())
        with lock:
            sig_ok, fresh, ts_ok = check_signature(self.command, self.path, headers, body)
            entry = {"method": self.command, "path": self.path, "headers": headers,
                     "body": body.decode("utf-8", "replace"), "conn": self.conn, "sig_ok": sig_ok,
                     "nonce_fresh": fresh, "ts_ok": ts_ok,
                     "opened": [open_sealed(i) for i in sealed_items(body)],
                     "live_opened": open_live(body)}
            journal.append(entry)
            answer = answers.get((self.command, self.path), {"status": 204})
            released = state["released"]
            lock.notify_all()
            if answer.get("hold"):
                lock.wait_for(lambda: state["released"] != released)
        if answer.get("close"):
            self.close_connection = True
            self.request.shutdown(socket.SHUT_RDWR)
            return
        status = answer.get("status", 204)
        payload = answer.get("body", "").encode()
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", answer.get("content_type", "application/json"))
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if status != 204:
            self.wfile.write(payload)

    do_GET = do_POST = do_DELETE = do_PUT = serve


def command(c):
    op = c.get("op")
    with lock:
        if op == "answer":
            answers[(c["method"], c["path"])] = c
            return {"ok": True}
        if op == "release":
            state["released"] += 1
            lock.notify_all()
            return {"ok": True}
        if op == "wait":
            lock.wait_for(lambda: len(journal) >= c["count"], timeout=20)
            return {"count": len(journal)}
        if op == "journal":
            entries = list(journal)
            journal.clear()
            return {"entries": entries}
        if op == "clock":
            state["ts"] = c["ts"]
            return {"ok": True}
        if op == "content_key":
            key = base64.b64decode(c["key_b64"])
            content_keys[hashlib.sha256(key).digest()[:8].hex()] = key
            return {"ok": True}
    return {"error": f"unknown op {op!r}"}


def main():
    cert_pem, key_pem = certificate()
    with tempfile.NamedTemporaryFile(suffix=".pem") as cf, tempfile.NamedTemporaryFile(suffix=".pem") as kf:
        cf.write(cert_pem)
        cf.flush()
        kf.write(key_pem)
        kf.flush()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cf.name, kf.name)
    Handler.context = context
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1], "cert_pem": cert_pem.decode()}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        c = json.loads(line)
        if c.get("op") == "quit":
            break
        print(json.dumps(command(c)), flush=True)
    with lock:
        state["released"] += 1
        lock.notify_all()


if __name__ == "__main__":
    main()
