#!/usr/bin/env python3
"""A loopback release server for tests: HTTPS (HTTP/1.1) on 127.0.0.1 with a
self-signed certificate made at start, steered over standard input and
output, with a journal of every request.

Start: it prints one JSON line {"port": n, "cert_pem": "..."}. With
"--cert FILE --key FILE" it presents that certificate instead (one the client
was built to trust).
Then each line read from standard input is one command (a JSON object) and
gets one JSON line back:
  {"op": "serve", "path": "/m.json", "body_b64": "...", ...options}
        serves those bytes at that path from now on; {"ok": true}
        ("file": "/some/path" in place of "body_b64" serves that file's bytes)
  {"op": "blob", "path": "/T.dmg", "size": n, ...options}
        serves n made-up bytes; {"size": n, "sha256": hex}
    options: "status" (200), "length": "exact" (default), "none" (no
    Content-Length, the end of the body closes the connection), or a number
    (declared instead of the real length); "chunked": true (chunked transfer
    coding); "chunk": n (bytes per write, each flushed; default all at once);
    "stall_after": n (after n body bytes, wait for "release"); "drop_after":
    n (after n body bytes, close the connection)
  {"op": "release"}          lets every stalled answer go on
  {"op": "wait", "count": n} waits (up to 20 s) until n requests are in the
                             journal; {"count": n}
  {"op": "journal"}          {"entries": [{"method", "path"}...]} (and empties it)
  {"op": "quit"}
A path nobody served answers 404.

Needs Python's `cryptography` package (Debian's python3-cryptography).
"""
import base64
import datetime
import hashlib
import http.server
import json
import os
import ssl
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from push_gateway import certificate  # noqa: E402  the same self-signed loopback certificate

lock = threading.Condition()
routes = {}   # path -> answer
journal = []
state = {"released": 0, "quit": False}


def made_up(size):
    block = hashlib.sha256(b"release server").digest() * 2048  # 64 KiB
    whole, rest = divmod(size, len(block))
    return block * whole + block[:rest]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            # A "release" counts for this request only once it is in the journal.
            released = state["released"]
            journal.append({"method": "GET", "path": self.path})
            lock.notify_all()
            answer = routes.get(self.path)
        if answer is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = answer["body"]
        self.send_response(answer.get("status", 200))
        length = answer.get("length", "exact")
        chunked = answer.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif length == "exact":
            self.send_header("Content-Length", str(len(body)))
        elif length == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(int(length)))
        self.end_headers()
        self.wfile.flush()
        step = answer.get("chunk") or max(len(body), 1)
        stall = answer.get("stall_after")
        drop = answer.get("drop_after")
        pos = 0
        try:
            while True:
                if stall is not None and pos >= stall:
                    with lock:
                        while state["released"] == released and not state["quit"]:
                            lock.wait()
                    stall = None
                if drop is not None and pos >= drop:
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                if pos >= len(body):
                    break
                end = min(len(body), pos + step)
                if stall is not None:
                    end = min(end, stall)
                if drop is not None:
                    end = min(end, drop)
                piece = body[pos:end]
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
                pos = end
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "--cert" and args[2] == "--key":
        with open(args[1], "rb") as f:
            cert_pem = f.read()
        with open(args[3], "rb") as f:
            key_pem = f.read()
    else:
        cert_pem, key_pem = certificate()
    folder = tempfile.mkdtemp(prefix="tw-release-")
    cert_file = os.path.join(folder, "cert.pem")
    key_file = os.path.join(folder, "key.pem")
    with open(cert_file, "wb") as f:
        f.write(cert_pem)
    with open(key_file, "wb") as f:
        f.write(key_pem)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    os.unlink(cert_file)
    os.unlink(key_file)
    os.rmdir(folder)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1], "cert_pem": cert_pem.decode()}), flush=True)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        c = json.loads(line)
        op = c.get("op")
        reply = {"ok": True}
        if op in ("serve", "blob"):
            answer = dict(c)
            if op == "serve" and "file" in c:
                with open(c["file"], "rb") as f:
                    answer["body"] = f.read()
            elif op == "serve":
                answer["body"] = base64.b64decode(c.get("body_b64", ""))
            else:
                answer["body"] = made_up(int(c["size"]))
                reply = {"size": len(answer["body"]), "sha256": hashlib.sha256(answer["body"]).hexdigest()}
            with lock:
                routes[c["path"]] = answer
        elif op == "release":
            with lock:
                state["released"] += 1
                lock.notify_all()
        elif op == "wait":
            deadline = datetime.datetime.now() + datetime.timedelta(seconds=20)
            with lock:
                while len(journal) < c["count"] and datetime.datetime.now() < deadline:
                    lock.wait(0.05)
                reply = {"count": len(journal)}
        elif op == "journal":
            with lock:
                reply = {"entries": list(journal)}
                journal.clear()
        elif op == "quit":
            break
        print(json.dumps(reply), flush=True)
    with lock:
        state["quit"] = True
        lock.notify_all()
    server.shutdown()


if __name__ == "__main__":
    main()
