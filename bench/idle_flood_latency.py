#!/usr/bin/env python3
"""Request latency (p50, p99) on the request port and through the web relay while 1,000 idle
connections to the request port are opened and held in a loop: every connection the service
closes (idle, or given up to a newcomer at its cap) is opened again at once. Run by hand, as
root, inside a network namespace of its own:

    unshare -n -- python3 bench/idle_flood_latency.py build/tavrix

Three rounds: no flood, the flood from loopback, the flood from a LAN host (a second namespace
joined over a veth pair, its connections spread over IDLE_LAN_ADDRESSES addresses, default 63,
16 from each, so that the per-address share admits them all). IDLE_CONNECTIONS (default 1000)
and IDLE_REQUESTS (requests measured a round, default 400) change the sizes. The holders raise
their own descriptor limit; the service's is left as it is. Nothing leaves the namespace.
"""
import os, subprocess, sys, time

sys.dont_write_bytecode = True  # the source tree stays as it is
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from front_end_latency import OWN, post, service_and_lan_host  # noqa: E402

CONNECTIONS = int(os.environ.get("IDLE_CONNECTIONS", "1000"))
REQUESTS = int(os.environ.get("IDLE_REQUESTS", "400"))
LAN_ADDRESSES = int(os.environ.get("IDLE_LAN_ADDRESSES", "63"))

# Holds `count` connections to address:port from the given sources (round robin; none: any),
# opening again each one the service closes. Prints how many are held, then every second the
# connections opened again in that second.
HOLDER = r'''
import resource, selectors, socket, sys, time
address, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sources = sys.argv[4].split(",") if len(sys.argv) > 4 and sys.argv[4] else [""]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
sel = selectors.DefaultSelector()
def open_one(i):
    s = socket.socket()
    try:
        if sources[i % len(sources)]:
            s.bind((sources[i % len(sources)], 0))
        s.settimeout(5)
        s.connect((address, port))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
        return True
    except OSError:
        s.close()
        return False
held = sum(open_one(i) for i in range(count))
print(held, flush=True)
reopened, tick = 0, time.monotonic() + 1
while True:
    for key, _ in sel.select(0.2):
        try:
            gone = not key.fileobj.recv(65536)
        except OSError:
            gone = True
        if gone:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            reopened += 1
            open_one(key.data)
    if time.monotonic() >= tick:
        print(reopened, flush=True)
        reopened, tick = 0, tick + 1
'''


def latencies(port):
    body = b'{"Request": "getVersion"}'
    times, failed = [], 0
    for _ in range(REQUESTS):
        started = time.perf_counter()
        try:
            ok = b'"Status": "ok"' in post(port, body)
        except OSError:
            ok = False
        times.append((time.perf_counter() - started) * 1000)
        failed += not ok
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.99) - 1], failed


def measure(label, ports, holder=None):
    for name, port in ports:
        p50, p99, failed = latencies(port)
        print("%-22s %-12s p50 %7.2f ms  p99 %8.2f ms  failed %d" % (label, name, p50, p99, failed), flush=True)
    if holder:
        holder.stdout.readline()  # a second's count may be half way
        counts = [int(holder.stdout.readline()) for _ in range(3)]
        print("%-22s reopened by the holder: %s a second" % (label, counts), flush=True)


def main():
    sources = ["10.77.0.%d" % (10 + i) for i in range(LAN_ADDRESSES)]
    with service_and_lan_host(sys.argv[1], sources) as (port, web, enter):
        ports = [("request port", port), ("web relay", web)]
        print("load average before:", open("/proc/loadavg").read().split()[:3], flush=True)
        measure("no flood", ports)
        for label, command in (("loopback %d idle" % CONNECTIONS, []), ("LAN %d idle" % CONNECTIONS, enter)):
            target = "127.0.0.1" if not command else OWN
            holder = subprocess.Popen(command + ["python3", "-c", HOLDER, target, str(port), str(CONNECTIONS),
                                                 ",".join(sources) if command else ""],
                                      stdout=subprocess.PIPE, text=True)
            try:
                print("%-22s held %s connections" % (label, holder.stdout.readline().strip()), flush=True)
                measure(label, ports, holder)
            finally:
                holder.kill()
                holder.wait()
            time.sleep(1)
        print("load average after:", open("/proc/loadavg").read().split()[:3], flush=True)


if __name__ == "__main__":
    main()
