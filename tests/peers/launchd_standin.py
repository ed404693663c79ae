#!/usr/bin/env python3
"""A launchd stand-in for the self-update tests: it supervises the LaunchAgent
"com.tarnwell.daemon" and the jobs submitted with `launchctl submit`, and
answers the `launchctl` stand-in (tests/standins/launchctl) over a Unix
socket.

Supervisor: launchd_standin.py serve SOCKET LABEL [--no-start] -- PROGRAM ARGS...
  Starts PROGRAM as the service LABEL (unless --no-start) with this
  process's environment plus XPC_SERVICE_NAME=LABEL, prints one JSON line
  {"ready": true}, then reads commands from standard input, one JSON object
  a line, each answered with one JSON line:
    {"op": "status"}  {"service": {"pid": n or null, "starts": n},
                       "jobs": {label: {"pid": n or null, "runs": n, "removed": bool}}}
    {"op": "quit"}    stops everything (the service and the jobs) and ends
  The service is started again only by `kickstart`; a submitted job is started
  again 0.2 s after it ends until it is removed.

Client (what the launchctl stand-in runs):
  launchd_standin.py client SOCKET ARGS...
  print gui/UID/LABEL       "gui/UID/LABEL = {" ... "\tpid = N" ... "}" (no pid line when stopped)
  kickstart [-k] [-p] gui/UID/LABEL
                            -k: stops the running process first (SIGTERM, then
                            SIGKILL after 5 s, reaped); starts it when it is
                            not running; -p prints the new pid
  submit -l LABEL -o OUT -e ERR -- PROGRAM ARGS...
  remove LABEL              the job is not started again (a running one goes on)
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

lock = threading.RLock()
service = {"label": "", "argv": [], "proc": None, "starts": 0}
jobs = {}  # label -> {"argv", "out", "err", "proc", "runs", "removed"}
state = {"quit": False}


def stop(proc):
    if proc is None or proc.poll() is not None:
        if proc is not None:
            proc.wait()
        return
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_service():
    env = dict(os.environ)
    env["XPC_SERVICE_NAME"] = service["label"]
    service["proc"] = subprocess.Popen(service["argv"], env=env, stdin=subprocess.DEVNULL, start_new_session=True)
    service["starts"] += 1
    reaper(service["proc"])


def reaper(proc):
    # Reaps the process as soon as it ends, so that `kill -0` sees it gone.
    threading.Thread(target=proc.wait, daemon=True).start()


def run_job(label):
    while True:
        with lock:
            job = jobs.get(label)
            if job is None or job["removed"] or state["quit"]:
                return
            out = open(job["out"], "ab")
            err = out if job["err"] == job["out"] else open(job["err"], "ab")
            env = dict(os.environ)
            env["XPC_SERVICE_NAME"] = label
            proc = subprocess.Popen(job["argv"], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=True)
            job["proc"] = proc
            job["runs"] += 1
        proc.wait()
        out.close()
        if err is not out:
            err.close()
        time.sleep(0.2)


def running_pid(proc):
    return proc.pid if proc is not None and proc.poll() is None else None


def service_label(target):
    # "gui/501/com.tarnwell.daemon" -> "com.tarnwell.daemon"
    return target.rsplit("/", 1)[-1]


def command(args):
    """One launchctl call: (status, stdout, stderr)."""
    if not args:
        return 64, "", "usage: launchctl <subcommand>\n"
    verb, rest = args[0], args[1:]
    with lock:
        if verb == "print":
            if not rest or service_label(rest[-1]) != service["label"]:
                return 113, "", "Could not find service in domain\n"
            pid = running_pid(service["proc"])
            lines = [rest[-1] + " = {", "\tstate = " + ("running" if pid else "not running")]
            if pid:
                lines.append("\tpid = %d" % pid)
            lines.append("}")
            return 0, "\n".join(lines) + "\n", ""
        if verb == "kickstart":
            flags = "".join(a[1:] for a in rest[:-1] if a.startswith("-"))
            if not rest or service_label(rest[-1]) != service["label"]:
                return 113, "", "Could not find service in domain\n"
            if "k" in flags:
                stop(service["proc"])
                service["proc"] = None
            if running_pid(service["proc"]) is None:
                start_service()
            return 0, ("%d\n" % service["proc"].pid) if "p" in flags else "", ""
        if verb == "submit":
            label = out = err = None
            i = 0
            while i < len(rest) and rest[i] != "--":
                if rest[i] in ("-l", "-o", "-e") and i + 1 < len(rest):
                    if rest[i] == "-l":
                        label = rest[i + 1]
                    elif rest[i] == "-o":
                        out = rest[i + 1]
                    else:
                        err = rest[i + 1]
                    i += 2
                else:
                    return 64, "", "submit: unknown option %s\n" % rest[i]
            argv = rest[i + 1:]
            if not label or not argv:
                return 64, "", "usage: launchctl submit -l label [-o out] [-e err] -- command\n"
            if label in jobs and not jobs[label]["removed"]:
                return 17, "", "submit: job exists\n"
            jobs[label] = {"argv": argv, "out": out or os.devnull, "err": err or out or os.devnull, "proc": None,
                           "runs": 0, "removed": False}
            threading.Thread(target=run_job, args=(label,), daemon=True).start()
            return 0, "", ""
        if verb == "remove":
            if not rest or rest[0] not in jobs or jobs[rest[0]]["removed"]:
                return 3, "", "Could not find specified service\n"
            jobs[rest[0]]["removed"] = True
            return 0, "", ""
    return 64, "", "unknown subcommand %s\n" % verb


def read_line(conn):
    # One JSON line from a socket (whatever came when it closes early).
    data = b""
    while not data.endswith(b"\n"):
        piece = conn.recv(65536)
        if not piece:
            break
        data += piece
    return data


def serve_socket(path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)

    def handle(conn):
        with conn:
            try:
                status, out, err = command(json.loads(read_line(conn))["args"])
            except Exception as e:  # a broken request still gets an answer
                status, out, err = 70, "", "launchd stand-in: %s\n" % e
            conn.sendall(json.dumps({"status": status, "out": out, "err": err}).encode() + b"\n")

    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def serve(argv):
    path, label = argv[0], argv[1]
    rest = argv[2:]
    start = True
    if rest and rest[0] == "--no-start":
        start = False
        rest = rest[1:]
    if rest and rest[0] == "--":
        rest = rest[1:]
    service["label"] = label
    service["argv"] = rest
    threading.Thread(target=serve_socket, args=(path,), daemon=True).start()
    while not os.path.exists(path):
        time.sleep(0.01)
    if start:
        with lock:
            start_service()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        c = json.loads(line)
        if c.get("op") == "quit":
            break
        with lock:
            reply = {
                "service": {"pid": running_pid(service["proc"]), "starts": service["starts"]},
                "jobs": {k: {"pid": running_pid(j["proc"]), "runs": j["runs"], "removed": j["removed"]}
                         for k, j in jobs.items()},
            }
        print(json.dumps(reply), flush=True)
    with lock:
        state["quit"] = True
        for j in jobs.values():
            j["removed"] = True
            if j["proc"] is not None and j["proc"].poll() is None:
                try:
                    os.killpg(j["proc"].pid, signal.SIGTERM)
                except OSError:
                    pass
        stop(service["proc"])
    try:
        os.unlink(path)
    except OSError:
        pass


def client(argv):
    path, args = argv[0], argv[1:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(json.dumps({"args": args}).encode() + b"\n")
    answer = json.loads(read_line(s))
    sys.stdout.write(answer["out"])
    sys.stderr.write(answer["err"])
    return answer["status"]


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "client":
        sys.exit(client(sys.argv[2:]))
    else:
        sys.exit("usage: launchd_standin.py serve SOCKET LABEL [--no-start] -- PROGRAM... | client SOCKET ARGS...")
