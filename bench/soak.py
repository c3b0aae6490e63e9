#!/usr/bin/env python3
"""The service's resident size over a long run under a steady load: SOAK_METERS simulated 677
meters dialled in (default 20), SOAK_RATE "getResults" requests a second on the request port
(default 200, a new connection each, as most clients make them) and SOAK_CLIENTS WebSocket
clients (default 5) subscribed to one channel of "getResults" every second. Every minute it
prints the resident size, threads and descriptors; at the end the growth per minute after the
first SOAK_SETTLE minutes (default 10), from a least-squares line through the minutes. Run by
hand, as root, on a Release build with the simulated meter built, inside a network namespace of
its own:

    unshare -n -- python3 bench/soak.py build-rel          (SOAK_MINUTES, default 60)
"""
import base64, os, socket, subprocess, sys, threading, time

sys.dont_write_bytecode = True  # the source tree stays as it is
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from front_end_latency import free_port, post, service_and_lan_host  # noqa: E402

MINUTES = int(os.environ.get("SOAK_MINUTES", "60"))
SETTLE = int(os.environ.get("SOAK_SETTLE", "10"))
METERS = int(os.environ.get("SOAK_METERS", "20"))
RATE = int(os.environ.get("SOAK_RATE", "200"))
CLIENTS = int(os.environ.get("SOAK_CLIENTS", "5"))


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def listener_pid(port):
    out = subprocess.run(["ss", "-Hltnp", "sport = :%d" % port], capture_output=True, text=True).stdout
    return int(out.split("pid=")[1].split(",")[0])


def requests(port, stop, counts):
    """SOAK_RATE requests a second, each on a connection of its own, paced by the clock."""
    body = b'{"Request": "getResults"}'
    due = time.monotonic()
    while not stop.is_set():
        due += 1.0 / RATE
        try:
            ok = b'"Status": "ok"' in post(port, body)
        except OSError:
            ok = False
        counts["ok" if ok else "failed"] += 1
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)


def frame(data, opcode=0x1):
    """A client's frame (text unless told): masked, as a client must send it."""
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    head += bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def subscriber(port, first, stop, counts):
    """A WebSocket client: the first makes the channel, the others join it; every push is read."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    buf = buf.split(b"\r\n\r\n", 1)[1]
    s.sendall(frame(b'{"Channel": "soak", "Requests": [{"Request": "getResults", "Interval": 1000}]}' if first
                    else b'{"Request": "subscribeChannel", "Params": {"channel": "soak"}}'))
    try:
        read_pushes(s, buf, stop, counts)
    except OSError:
        if not stop.is_set():
            counts["dropped"] += 1
    s.close()


def read_pushes(s, buf, stop, counts):
    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed")
            buf += chunk

    while not stop.is_set():
        need(2)
        opcode, length = buf[0] & 0x0F, buf[1] & 0x7F
        at = 2
        if length == 126:
            need(4)
            length, at = int.from_bytes(buf[2:4], "big"), 4
        elif length == 127:
            need(10)
            length, at = int.from_bytes(buf[2:10], "big"), 10
        need(at + length)
        payload, buf = buf[at:at + length], buf[at + length:]
        if opcode == 0x9:  # ping: answered
            s.sendall(frame(payload, 0xA))
        elif opcode == 0x8:
            raise OSError("closed by the service")
        else:
            counts["pushes"] += 1


def main():
    build = os.path.abspath(sys.argv[1])
    ws_port, device_port = free_port(), free_port()
    meters = []
    with service_and_lan_host(os.path.join(build, "tavrix"), (),
                              {"wsPort": ws_port, "deviceTcpServer": True, "deviceTcpPort": device_port,
                               "echo": False}) as (port, _, _enter):
        pid = listener_pid(port)
        try:
            for i in range(METERS):
                meters.append(subprocess.Popen(
                    [os.path.join(build, "tests/support/simulated_meter"), "--tcp", "127.0.0.1:%d" % device_port,
                     "--type", "677", "--serial", str(700000 + i), "--measuring", "--redial", "1000",
                     "--bind", "127.0.1.%d" % (1 + i)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            for _ in range(600):
                if post(port, b'{"Request": "getResults"}').count(b'"serial"') >= METERS:
                    break
                time.sleep(0.2)
            stop = threading.Event()
            counts = {"ok": 0, "failed": 0, "pushes": 0, "dropped": 0}
            workers = [threading.Thread(target=requests, args=(port, stop, counts), daemon=True)]
            workers += [threading.Thread(target=subscriber, args=(ws_port, i == 0, stop, counts), daemon=True)
                        for i in range(CLIENTS)]
            for w in workers:
                w.start()
                time.sleep(0.5)  # the channel exists before the others join it
            print("load average before:", open("/proc/loadavg").read().split()[:3], flush=True)
            samples = []
            for minute in range(MINUTES + 1):
                rss = status(pid, "VmRSS")
                samples.append((minute, rss))
                print("minute %3d  RSS %7d KiB  threads %3d  descriptors %3d  requests ok %d failed %d  pushes %d  clients dropped %d" %
                      (minute, rss, status(pid, "Threads"), len(os.listdir("/proc/%d/fd" % pid)),
                       counts["ok"], counts["failed"], counts["pushes"], counts["dropped"]), flush=True)
                if minute < MINUTES:
                    time.sleep(60)
            stop.set()
            print("load average after:", open("/proc/loadavg").read().split()[:3], flush=True)
            late = [(m, r) for m, r in samples if m >= SETTLE]
            if len(late) >= 2:
                n = len(late)
                mx, my = sum(m for m, _ in late) / n, sum(r for _, r in late) / n
                slope = sum((m - mx) * (r - my) for m, r in late) / sum((m - mx) ** 2 for m, _ in late)
                print("growth after minute %d: %.1f KiB a minute (line through %d minutes); %+d KiB in all" %
                      (SETTLE, slope, n, late[-1][1] - late[0][1]), flush=True)
        finally:
            for m in meters:
                m.terminate()
            for m in meters:
                m.wait()


if __name__ == "__main__":
    main()
