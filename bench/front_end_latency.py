#!/usr/bin/env python3
"""Request port latency while a LAN host holds 500 idle connections, and while it sends
objects of 100,000 keys in a loop. Run by hand, as root, inside a network namespace of its own:

    unshare -n -- python3 bench/front_end_latency.py build/tavrix

A second namespace joined over a veth pair plays the LAN host; nothing leaves the namespace.
"""
import contextlib, json, os, re, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

OWN, HOST = "10.77.0.1", "10.77.0.2"


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def post(port, body, host="127.0.0.1", address="127.0.0.1"):
    data = ("POST / HTTP/1.0\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" % (host, len(body))).encode() + body
    with socket.create_connection((address, port), timeout=30) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def latencies(port, count=400):
    body = b'{"Request": "getVersion"}'
    times = []
    for _ in range(count):
        started = time.perf_counter()
        answer = post(port, body)
        times.append((time.perf_counter() - started) * 1000)
        assert b'"Status": "ok"' in answer, answer[:80]
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


HOLDER = r'''
import socket, sys, time
conns = []
for _ in range(500):
    try:
        conns.append(socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5))
    except OSError:
        pass
print(len(conns), flush=True)
time.sleep(3600)
'''

FLOODER = r'''
import socket, sys
body = ('{"Request": "getVersion", "Params": {' + ",".join('"k%d": 1' % i for i in range(100000)) + '}}').encode()
request = ("POST / HTTP/1.0\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" % (sys.argv[1], len(body))).encode() + body
while True:
    try:
        with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30) as s:
            s.sendall(request)
            while s.recv(65536):
                pass
    except OSError:
        pass
'''


@contextlib.contextmanager
def service_and_lan_host(exe, host_addresses=(), app=None):
    """Starts a copy of the service in a temporary folder, on loopback ports of its own, and
    the LAN host (with `host_addresses` besides HOST). Yields the request port, the web
    server's port and the command prefix that runs a program in the LAN host's namespace.
    `app` adds to or replaces the service's "app" settings."""
    exe = os.path.abspath(exe)
    folder = tempfile.mkdtemp(prefix="tavrix-bench-")
    shutil.copy(exe, os.path.join(folder, "tavrix"))
    assets = os.path.join(os.path.dirname(exe), "assets")
    if os.path.isdir(assets):
        shutil.copytree(assets, os.path.join(folder, "assets"))
    port = free_port()
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"app": {"tcpPort": port, "wsPort": free_port(), "deviceTcpServer": False,
                           "deviceTcpPort": free_port(), "kelvora": False, **(app or {})}}, f)
    sh("ip link set lo up")
    lan = subprocess.Popen(["unshare", "-n", "sleep", "3600"])
    time.sleep(0.3)
    sh("ip link add tvxa type veth peer name tvxb && ip link set tvxb netns %d" % lan.pid)
    sh("ip addr add %s/24 dev tvxa && ip link set tvxa up" % OWN)
    enter = ["nsenter", "-t", str(lan.pid), "-n"]
    sh(" ".join(enter) + " sh -c 'ip link set lo up && ip addr add %s/24 dev tvxb && ip link set tvxb up" % HOST +
       "".join(" && ip addr add %s/24 dev tvxb" % a for a in host_addresses) + "'")
    output = os.path.join(folder, "stdout.txt")
    with open(output, "w") as out:
        service = subprocess.Popen([os.path.join(folder, "tavrix")], cwd=folder, stdout=out, stderr=subprocess.DEVNULL)
    try:
        web = None
        for _ in range(600):
            with open(output) as out:
                found = re.search(r"Starting UI (with|without) SSL on port: ([0-9]+)", out.read())
            try:
                if found and b'"Status": "ok"' in post(port, b'{"Request": "getVersion"}'):
                    web = int(found.group(2))
                    break
            except OSError:
                pass
            time.sleep(0.1)
        yield port, web, enter
    finally:
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(10)
        except subprocess.TimeoutExpired:
            service.kill()
        lan.kill()
        lan.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    helpers = []
    with service_and_lan_host(sys.argv[1]) as (port, _, enter):
        try:
            print("load average before:", open("/proc/loadavg").read().split()[:3])
            print("idle:            p50 %.2f ms, p99 %.2f ms" % latencies(port))
            holder = subprocess.Popen(enter + ["python3", "-c", HOLDER, OWN, str(port)], stdout=subprocess.PIPE, text=True)
            helpers.append(holder)
            print("LAN host holds", holder.stdout.readline().strip(), "connections (16 admitted)")
            print("500 idle held:   p50 %.2f ms, p99 %.2f ms" % latencies(port))
            holder.kill()
            time.sleep(1)
            flooder = subprocess.Popen(enter + ["python3", "-c", FLOODER, OWN, str(port)])
            helpers.append(flooder)
            time.sleep(1)
            print("100k-key flood:  p50 %.2f ms, p99 %.2f ms" % latencies(port))
            print("load average after:", open("/proc/loadavg").read().split()[:3])
        finally:
            for p in helpers:
                p.kill()


if __name__ == "__main__":
    main()
