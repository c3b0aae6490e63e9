#!/usr/bin/env python3
"""MQTT and cloud-link figures of the built service, run by hand (never a test).

    unshare -n -- sh -c 'ip link set lo up && python3 bench/network_bench.py <build>'

Needs mosquitto, mosquitto_sub, openssl and <build>/tests/support/simulated_meter. Everything
stays on loopback in the namespace it runs in.

MQTT: 20 topics of "getVersion" every 100 ms for 60 s (NETBENCH_SECONDS): messages per second
at one subscriber, late rounds (a gap of more than 150 ms between two messages of a topic) and
the service's CPU time. Cloud: 1000 round trips (NETBENCH_TRIPS) of "#7,NS;" through a TLS
peer on port 8006 and a simulated meter: p50 and p99.
"""
import json, os, shutil, socket, ssl, subprocess, sys, tempfile, threading, time, urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(cond, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


class Service:
    def __init__(self, build, settings, env=None):
        self.dir = tempfile.mkdtemp(prefix="tavrix-bench-")
        shutil.copy(os.path.join(build, "tavrix"), self.dir)
        shutil.copytree(os.path.join(build, "assets"), os.path.join(self.dir, "assets"))
        self.port = free_port()
        app = {"tcpPort": self.port, "wsPort": free_port(), "deviceTcpPort": free_port(), "deviceTcpServer": False,
               "echo": False}
        app.update(settings)
        self.app = app
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"app": app}, f)
        self.env = dict(os.environ, **(env or {}))

    def start(self):
        self.proc = subprocess.Popen([os.path.join(self.dir, "tavrix")], cwd=self.dir, env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = os.path.join(self.dir, "logs", "debug.log")
        if not wait_for(lambda: os.path.exists(log) and "Tavrix is ready!" in open(log, errors="replace").read()):
            raise RuntimeError("the service did not start")

    def ask(self, request):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/", data=json.dumps(request).encode(),
                                     headers={"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(req, timeout=30).read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(15)
        shutil.rmtree(self.dir, ignore_errors=True)


def mqtt_bench(build, seconds):
    work = tempfile.mkdtemp(prefix="tavrix-bench-mq-")
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"user {os.environ.get('USER', 'root')}\nallow_anonymous true\npersistence false\nlistener {port}\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    service = Service(build, {"mqtt": {"enabled": True, "host": "127.0.0.1", "port": port}})
    service.start()
    out = open(os.path.join(work, "sub.txt"), "w")
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "bench/#", "-v"], stdout=out)
    time.sleep(0.5)
    for i in range(20):
        r = service.ask({"Request": "addMqttTopic",
                         "Params": {"Topic": f"bench/{i}", "Requests": [{"Request": "getVersion", "Interval": 100}]}})
        assert r["Status"] == "ok", r
    time.sleep(2)  # every topic has started
    start_cpu, start = cpu_seconds(service.proc.pid), time.time()
    offset = os.path.getsize(out.name)
    time.sleep(seconds)
    cpu, wall = cpu_seconds(service.proc.pid) - start_cpu, time.time() - start
    sub.terminate()
    sub.wait()
    out.close()
    arrivals = {}
    count = 0
    with open(out.name) as f:
        f.seek(offset)
        for line in f:
            topic, _, payload = line.partition(" ")
            if not topic.startswith("bench/"):
                continue
            try:
                stamp = json.loads(payload)["timestamp"]
            except ValueError:
                continue
            count += 1
            t = time.mktime(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) + int(stamp[20:]) / 1000
            arrivals.setdefault(topic, []).append(t)
    late = sum(1 for ts in arrivals.values() for a, b in zip(ts, ts[1:]) if b - a > 0.150)
    service.stop()
    broker.terminate()
    broker.wait()
    shutil.rmtree(work, ignore_errors=True)
    print(f"MQTT: {count / wall:.1f} messages/s at the subscriber (ideal 200), {late} late rounds of {count}, "
          f"service CPU {cpu:.2f} s in {wall:.1f} s ({100 * cpu / wall:.1f} %)")


def cloud_bench(build, trips):
    work = tempfile.mkdtemp(prefix="tavrix-bench-cloud-")
    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca, cakey = os.path.join(work, "ca.crt"), os.path.join(work, "ca.key")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        cakey, "-out", ca, "-days", "2", "-subj", "/CN=Bench CA")
    key, csr, crt, ext = (os.path.join(work, n) for n in ("s.key", "s.csr", "s.crt", "s.ext"))
    open(ext, "w").write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
        "-out", csr, "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", cakey, "-CAcreateserial", "-out", crt, "-days",
        "2", "-extfile", ext)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 8006))
    listener.listen(4)
    dial = free_port()
    service = Service(build, {"deviceTcpServer": True, "deviceTcpPort": dial, "kelvora": True},
                      {"TAVRIX_KELVORA_HOST": "localhost", "TAVRIX_KELVORA_CA_FILE": ca})
    service.start()
    meter = subprocess.Popen([os.path.join(build, "tests", "support", "simulated_meter"), "--tcp",
                              f"127.0.0.1:{dial}", "--type", "677", "--serial", "12345"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener.settimeout(60)
    conn, _ = listener.accept()
    link = ctx.wrap_socket(conn, server_side=True)
    link.settimeout(20)
    times = []
    for _ in range(trips):
        t = time.perf_counter()
        link.sendall(b"QAB#7,NS;")
        got = b""
        while not got.endswith(b";"):
            got += link.recv(65536)
        times.append(time.perf_counter() - t)
    times.sort()
    print(f"Cloud: {trips} round trips, p50 {1000 * times[len(times) // 2]:.2f} ms, "
          f"p99 {1000 * times[int(len(times) * 0.99) - 1]:.2f} ms")
    link.close()
    meter.terminate()
    meter.wait()
    service.stop()
    listener.close()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    mqtt_bench(build, int(os.environ.get("NETBENCH_SECONDS", "60")))
    cloud_bench(build, int(os.environ.get("NETBENCH_TRIPS", "1000")))
