#!/usr/bin/env python3
"""The service's resident size while a hostile update mirror answers one request.

Run by hand, never as a test, in a network namespace with only loopback up:

    unshare -n -- bash -c "ip link set lo up && bench/hostile_mirror_rss.py build/tavrix [case ...]"

Cases (all by default):
  list      "downloadUpdate" while "update.json" is a 1 GiB text
  critical  "checkUpdate" while "criticalVersions.txt" is 1 GiB of version lines
  package   "downloadUpdate" while the package is a 2 GiB body
  zipbomb   "downloadUpdate" of a 2 MB archive holding a 2 GiB member
  startup   the service started afresh while "criticalVersions.txt" is 1 GiB (the start-up
            check reads it)

HOSTILE_MIB=N changes the 1 GiB of the lists (the package and the member are twice that).
The mirror is a local https server with a CA of its own made by openssl; the hostile answers
are made while they are sent and end without a length (the connection closes), so no list of
that size lies anywhere. The service runs from a temporary copy beside its assets with its
update folder below the temporary folder; a package or member it keeps is written there and
removed at the end. For each case: the resident size before the request, its peak while the
request runs (sampled every 10 ms), the growth, the seconds until the request was over, and
the bytes the mirror sent.
"""
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

MIB = 1 << 20
LIST_BYTES = int(os.environ.get("HOSTILE_MIB", "1024")) * MIB
PACKAGE_BYTES = 2 * LIST_BYTES
CHUNK = b"a" * MIB

state = {"mode": "quiet", "sent": 0, "zip": b"", "small": b"", "serving": 0}
lock = threading.Lock()


UPDATER = b"#!/bin/sh\nexit 0\n"


def good_list(port, updater_hash=hashlib.sha256(UPDATER).hexdigest()):
    entry = {"url": f"https://127.0.0.1:{port}/packages/tavrix.zip", "updaterHash": updater_hash}
    return json.dumps({"version": "99.0", "notes": "N", "date": "2026-01-01",
                       "platforms": {"HB642": entry, "linux": {"x64": entry, "arm64": entry}}}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def stream(self, head, fill, total, tail=b""):
        self.send_response(200)
        self.end_headers()
        sent = 0
        try:
            self.wfile.write(head)
            while sent < total:
                piece = fill[: min(len(fill), total - sent)]
                self.wfile.write(piece)
                sent += len(piece)
                with lock:
                    state["sent"] += len(piece)
            self.wfile.write(tail)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def whole(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with lock:
            state["serving"] += 1
            mode = state["mode"]
        try:
            port = self.server.server_address[1]
            if self.path.endswith("/update.json"):
                if mode == "list":
                    self.stream(b'{"version": "99.0", "notes": "', CHUNK, LIST_BYTES, b'"}')
                else:
                    self.whole(good_list(port))
            elif self.path.endswith("/criticalVersions.txt"):
                if mode == "critical":
                    self.stream(b"", b"0.1\n" * (MIB // 4), LIST_BYTES)
                else:
                    self.whole(b"")
            elif self.path.endswith("/packages/tavrix.zip"):
                if mode == "package":
                    self.stream(b"", CHUNK, PACKAGE_BYTES)
                elif mode == "zipbomb":
                    self.whole(state["zip"])
                else:
                    self.whole(state["small"])
            else:
                self.send_error(404)
        finally:
            with lock:
                state["serving"] -= 1


def make_ca(folder):
    def run(*cmd):
        subprocess.run(cmd, check=True, capture_output=True)
    d = folder
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Bench CA",
        "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr")
    with open(f"{d}/san.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", f"{d}/san.ext", "-out", f"{d}/server.pem")


def make_bomb(path):
    # One member of zeros, deflated to a few MB.
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("updater", UPDATER)
        with z.open("lib/big.bin", "w", force_zip64=True) as member:
            zeros = bytes(MIB)
            for _ in range(PACKAGE_BYTES // MIB):
                member.write(zeros)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def ask(port, request, timeout):
    body = json.dumps(request).encode()
    head = (f"POST /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head + body)
        data = b""
        while True:
            try:
                got = s.recv(65536)
            except socket.timeout:
                break
            if not got:
                break
            data += got
    return data.split(b"\r\n\r\n", 1)[-1].decode(errors="replace")


def main():
    exe = os.path.realpath(sys.argv[1])
    cases = sys.argv[2:] or ["list", "critical", "package", "zipbomb", "startup"]
    work = tempfile.mkdtemp(prefix="hostile-mirror.")
    service = None
    try:
        make_ca(work)
        make_bomb(f"{work}/bomb.zip")
        with open(f"{work}/bomb.zip", "rb") as f:
            state["zip"] = f.read()
        with zipfile.ZipFile(f"{work}/small.zip", "w") as z:
            z.writestr("updater", UPDATER)
        with open(f"{work}/small.zip", "rb") as f:
            state["small"] = f.read()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{work}/server.pem", f"{work}/server.key")
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        mirror = server.server_address[1]

        app = f"{work}/app"
        os.makedirs(app)
        shutil.copy(exe, f"{app}/tavrix")
        shutil.copytree(os.path.join(os.path.dirname(exe), "assets"), f"{app}/assets")
        tcp = free_port()
        with open(f"{app}/config.json", "w") as f:
            json.dump({"app": {"tcpPort": tcp, "wsPort": free_port(), "deviceTcpServer": False,
                               "deviceTcpPort": free_port(), "activeUI": False}}, f)
        env = dict(os.environ, TAVRIX_UPDATE_SERVER_URL=f"https://127.0.0.1:{mirror}/downloads/tavrix",
                   TAVRIX_UPDATE_CA_FILE=f"{work}/ca.pem", XDG_DATA_HOME=f"{work}/data")
        def launch():
            # Started afresh; returns the service and its peak resident size until ready.
            out = open(f"{app}/stdout.txt", "w")
            started = subprocess.Popen(["./tavrix"], cwd=app, env=env, stdout=out, stderr=subprocess.STDOUT)
            deadline = time.time() + 120
            top = 0
            while "Tavrix is ready!" not in open(f"{app}/stdout.txt").read():
                if time.time() > deadline or started.poll() is not None:
                    sys.exit("the service did not get ready")
                top = max(top, rss_kib(started.pid))
                time.sleep(0.01)
            return started, top

        def stop(running):
            running.terminate()
            try:
                running.wait(10)
            except subprocess.TimeoutExpired:
                running.kill()
                running.wait()

        service, _ = launch()
        time.sleep(2)
        update_folder = f"{work}/data/Tavrix/update"

        print(f"load: lists {LIST_BYTES // MIB} MiB, package and member {PACKAGE_BYTES // MIB} MiB")
        for case in cases:
            if case == "startup":
                # The start-up check while the critical list is hostile: the peak until ready
                # against the ready service two seconds later.
                stop(service)
                with lock:
                    state["mode"] = "critical"
                    state["sent"] = 0
                started = time.time()
                service, peak = launch()
                took = time.time() - started
                time.sleep(2)
                settled = rss_kib(service.pid)
                print(f"{case:9s} rss ready  {settled / 1024:8.1f} MiB  peak {peak / 1024:8.1f} MiB  "
                      f"growth {(peak - settled) / 1024:8.1f} MiB  {took:6.1f} s to ready  "
                      f"mirror sent {state['sent'] // MIB} MiB")
                with lock:
                    state["mode"] = "quiet"
                continue
            with lock:
                state["mode"] = case
                state["sent"] = 0
            before = rss_kib(service.pid)
            peak = before
            started = time.time()
            request = {"Request": "checkUpdate"} if case == "critical" else {"Request": "downloadUpdate"}
            answer = {}
            asker = threading.Thread(target=lambda: answer.setdefault("text", ask(tcp, request, 600)))
            asker.start()
            quiet_since = None
            while time.time() - started < 600:
                peak = max(peak, rss_kib(service.pid))
                busy = asker.is_alive() or state["serving"] > 0 or any(
                    n.startswith(".") for n in os.listdir(update_folder))
                if busy:
                    quiet_since = None
                elif quiet_since is None:
                    quiet_since = time.time()
                elif time.time() - quiet_since > 1.0:
                    break
                time.sleep(0.01)
            took = time.time() - started - 1.0
            kept = sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(update_folder) for f in files)
            print(f"{case:9s} rss before {before / 1024:8.1f} MiB  peak {peak / 1024:8.1f} MiB  "
                  f"growth {(peak - before) / 1024:8.1f} MiB  {took:6.1f} s  mirror sent {state['sent'] // MIB} MiB  "
                  f"update folder {kept // MIB} MiB")
            errors = [l for l in open(f"{app}/logs/debug.log", errors="replace") if "ERROR" in l]
            if errors:
                print(f"          last error: {errors[-1].strip()[:160]}")
            sys.stdout.flush()
            with lock:
                state["mode"] = "quiet"
            for name in os.listdir(update_folder):
                target = os.path.join(update_folder, name)
                shutil.rmtree(target) if os.path.isdir(target) else os.remove(target)
    finally:
        if service and service.poll() is None:
            service.terminate()
            try:
                service.wait(10)
            except subprocess.TimeoutExpired:
                service.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
