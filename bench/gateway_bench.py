#!/usr/bin/env python3
"""The worker's peer file serving and engine relay beside nginx-light, in the same run.

Files: a 2 GiB file on tmpfs fetched by curl into /dev/null, as one stream and as eight ranged
streams at once, from the worker's model-transfer listener and from nginx with `sendfile off` and
`sendfile on`: the median wall time of --runs runs and the server's CPU seconds per GiB.

Relay: wrk for --seconds at 16 and 64 connections against an engine stub (nginx answering a small
JSON body, launched by the worker as a host-process engine): directly, through an nginx TLS reverse
proxy with `proxy_buffering off`, and through the worker's data gateway with the bearer token:
requests per second, the 99th percentile latency, and the CPU time of the serving process (nginx,
the worker) per request.

With --launcher the worker runs under that command line (words split at spaces), such as the
system-call filter that answers cachestat(2) as a kernel before Linux 6.5 does.

usage: gateway_bench.py WORKER_BINARY --only files|relay [--runs N] [--seconds S] [--launcher CMD]
"""
import argparse
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "controller"))
sys.path.insert(0, str(ROOT / "tests" / "support"))

from grant_issuer import grant, issue  # noqa: E402
from session_script import SessionController, ack, await_register, command  # noqa: E402
from test_staging import Model, Nginx, free_tcp_port, wait_port  # noqa: E402

GIB = 1 << 30
KEY = "bench-mt-key"
DATA_TOKEN = "bench-data-token"
REPO = "bench/model"
FOLDER = "models--bench--model"
REVISION = "b" * 40
CLK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


class Sandbox:
    def __init__(self, path):
        self.path = path
        self.root = path / "root"
        (path / "home").mkdir(parents=True)
        self.root.mkdir()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_")}
        self.env.update({
            "ZORV_TEST_ROOT": str(self.root), "HOME": str(path / "home"),
            "ZORV_MANIFEST_PATH": str(path / "etc" / "manifest.json"),
            "ZORV_IDENTITY_DIR": str(path / "etc" / "identity"),
            "ZORV_WORKER_HEALTH_PORT": "0", "ZORV_DISCOVERY_PORT": str(free_tcp_port()),
            "ZORV_LOG_FORMAT": "json"})


def nginx(d, server_block):
    """nginx in the foreground, one process, with one server block."""
    d.mkdir(parents=True, exist_ok=True)
    (d / "tmp").mkdir(exist_ok=True)
    (d / "nginx.conf").write_text(f"""daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log;
worker_rlimit_nofile 4096;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/tmp;
  proxy_temp_path {d}/tmp;
  {server_block}
}}
""")
    return subprocess.Popen(["/usr/sbin/nginx", "-c", str(d / "nginx.conf"), "-p", str(d)])


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def fetch(url, size, streams, token):
    """Fetches the whole file with `streams` ranged curls at once; raises on a short answer."""
    part = size // streams
    procs = []
    for i in range(streams):
        last = size - 1 if i == streams - 1 else (i + 1) * part - 1
        args = ["curl", "-sS", "-f", "-o", "/dev/null", "-w", "%{size_download}",
                "-H", f"Authorization: Bearer {token}"]
        if streams > 1:
            args += ["-H", f"Range: bytes={i * part}-{last}"]
        procs.append((subprocess.Popen(args + [url], stdout=subprocess.PIPE), last - i * part + 1
                      if streams > 1 else size))
    for proc, want in procs:
        out, _ = proc.communicate(timeout=600)
        if proc.returncode != 0 or int(out) != want:
            raise RuntimeError(f"{url}: curl {proc.returncode}, {out!r} of {want} bytes")


def bench_files(work, ctl, worker, mt_port, runs):
    snap = work / "cache" / "hub" / FOLDER / "snapshots" / REVISION
    snap.mkdir(parents=True)
    path = snap / "model.bin"
    with open(path, "wb") as f:
        for _ in range(2 * GIB // (64 << 20)):
            f.write(os.urandom(64 << 20))
    size = path.stat().st_size
    token = issue(grant("worker-bench-1", "dest-bench", hf_repo=REPO, revision=REVISION,
                        expires_at=int(time.time() * 1000) + 86_400_000), KEY)
    servers = {"worker": (f"http://127.0.0.1:{mt_port}/files/models/{FOLDER}/model.bin", worker.pid)}
    nginxes = []
    for mode in ("off", "on"):
        port = free_tcp_port()
        proc = nginx(work / f"nginx-sendfile-{mode}", f"""server {{
    listen 127.0.0.1:{port};
    sendfile {mode};
    location /files/models/{FOLDER}/ {{ alias {snap}/; }}
  }}""")
        wait_port(port, "nginx")
        nginxes.append(proc)
        servers[f"nginx sendfile {mode}"] = (f"http://127.0.0.1:{port}/files/models/{FOLDER}/model.bin",
                                             proc.pid)
    results = {}
    try:
        for streams in (1, 8):
            for name, (url, pid) in servers.items():
                fetch(url, size, streams, token)  # warm-up
                walls, cpus, clients = [], [], []
                for _ in range(runs):
                    cpu0, t0, ru0 = cpu_seconds(pid), time.monotonic(), children_cpu()
                    fetch(url, size, streams, token)
                    walls.append(time.monotonic() - t0)
                    cpus.append((cpu_seconds(pid) - cpu0) / (size / GIB))
                    clients.append((children_cpu() - ru0) / (size / GIB))
                results[(streams, name)] = (statistics.median(walls), statistics.median(cpus),
                                            min(walls), max(walls), statistics.median(clients))
    finally:
        for proc in nginxes:
            stop(proc)
        path.unlink()
    print(f"\nPeer file serving: {size / GIB:.0f} GiB on tmpfs, curl to /dev/null, median of {runs}")
    # The client's CPU beside the wall time: where the two are close, curl is the ceiling.
    print(f"{'streams':>7}  {'server':<20} {'wall s':>7} {'(min-max)':>13} {'GiB/s':>6} "
          f"{'CPU s/GiB':>9} {'curl CPU s/GiB':>14}")
    for (streams, name), (wall, cpu, lo, hi, client) in results.items():
        print(f"{streams:>7}  {name:<20} {wall:7.2f} {f'({lo:.2f}-{hi:.2f})':>13} "
              f"{size / GIB / wall:6.2f} {cpu:9.2f} {client:14.2f}")
    for streams in (1, 8):
        w = results[(streams, "worker")][0]
        for mode in ("off", "on"):
            n = results[(streams, f"nginx sendfile {mode}")][0]
            print(f"ratio worker / nginx sendfile {mode}, {streams} stream(s): "
                  f"{n / w:.2f}x the throughput")


def wrk(url, connections, seconds, token=None):
    args = ["wrk", "-t", "4", "-c", str(connections), "-d", f"{seconds}s", "--latency"]
    if token:
        args += ["-H", f"Authorization: Bearer {token}"]
    out = subprocess.run(args + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if errors:
        raise RuntimeError(f"wrk {url}: {errors.group(0)}")
    return rps, float(p99.group(1)) * scale


def bench_relay(work, sandbox, ctl, gw_port, worker_pid, seconds):
    # The engine stub: nginx on the port the launch gives it ("-p PORT" at the end).
    engine_dir = work / "engine"
    engine_dir.mkdir()
    wrapper = engine_dir / "engine.sh"
    wrapper.write_text(f"""#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = -p ] && port=$2; shift; done
d={engine_dir}/run-$port
mkdir -p $d/tmp
cat >$d/nginx.conf <<EOF
daemon off;
master_process off;
pid $d/nginx.pid;
error_log $d/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path $d/tmp;
  server {{
    listen 127.0.0.1:$port;
    keepalive_requests 1000000;
    default_type application/json;
    location = /v1/models {{ return 200 '{{"object":"list","data":[{{"id":"fake-model"}}]}}'; }}
    location / {{ return 200 '{{"ok":true}}'; }}
  }}
}}
EOF
exec /usr/sbin/nginx -c $d/nginx.conf -p $d
""")
    wrapper.chmod(0o755)
    www = work / "www"
    model = Model(www, {"config.json": 40})
    peer = Nginx(work / "peer", www, "g1")
    args_map = {"port": {"flag": "-p", "source": "runtime.port"}}
    recipe = {"name": "bench", "gpuIds": [],
              "engine": {"name": "fake", "dockerImage": "zorv/fake-engine@sha256:" + "ab" * 32,
                         "argsMap": json.dumps(args_map),
                         "healthCheck": json.dumps({"path": "/health", "port_source": "runtime"})},
              "model": model.ref(), "sourcePlan": model.plan((peer.url, "g1"))}
    ctl.act(command("cmd:launch_recipe", "launch-1", recipe))
    ctl.wait(lambda evs: [m for m in ctl.messages() if m["type"] == "worker:command_response"
                                  and m["payload"].get("requestId") == "launch-1"], 180, "launch")
    data = [m for m in ctl.messages() if m["type"] == "worker:command_response"
            and m["payload"].get("requestId") == "launch-1"][0]["payload"]
    peer.stop()
    if "error" in data:
        raise RuntimeError(f"launch: {data}")
    engine_port = data["data"]["apiPort"]
    pgid = int(data["data"]["workloadId"].removeprefix("process-"))

    leaf = ctl.ctl.pki.server()
    proxy_dir = work / "proxy"
    proxy_dir.mkdir()
    (proxy_dir / "key.pem").write_text(leaf.key_pem)
    (proxy_dir / "cert.pem").write_text(leaf.cert_pem + ctl.ctl.pki.intermediate.cert_pem)
    proxy_port = free_tcp_port()
    proxy = nginx(proxy_dir, f"""upstream engine {{ server 127.0.0.1:{engine_port}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{proxy_port} ssl;
    ssl_certificate {proxy_dir}/cert.pem;
    ssl_certificate_key {proxy_dir}/key.pem;
    keepalive_requests 1000000;
    location / {{
      proxy_pass http://engine;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }}
  }}""")
    wait_port(proxy_port, "nginx proxy")
    # The serving process whose CPU time each request costs (none for the engine alone).
    targets = {"direct": (f"http://127.0.0.1:{engine_port}/v1/ok", None, None),
               "nginx TLS proxy": (f"https://127.0.0.1:{proxy_port}/v1/ok", None, proxy.pid),
               "worker relay": (f"https://127.0.0.1:{gw_port}/engine/{engine_port}/v1/ok",
                                DATA_TOKEN, worker_pid)}
    results = {}
    try:
        for connections in (16, 64):
            for name, (url, token, pid) in targets.items():
                cpu = cpu_seconds(pid) if pid else 0.0
                rps, p99 = wrk(url, connections, seconds, token)
                cpu = cpu_seconds(pid) - cpu if pid else 0.0
                results[(connections, name)] = (rps, p99, cpu * 1e6 / (rps * seconds))
    finally:
        stop(proxy)
        try:
            os.killpg(pgid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    print(f"\nEngine relay: wrk {seconds} s, 4 threads, GET of a 11-byte JSON body")
    print(f"{'conns':>5}  {'through':<16} {'req/s':>10} {'p99 ms':>8} {'CPU us/req':>10}")
    for (connections, name), (rps, p99, cpu_us) in results.items():
        cpu_text = f"{cpu_us:10.1f}" if name != "direct" else f"{'':>10}"
        print(f"{connections:>5}  {name:<16} {rps:10.0f} {p99:8.2f} {cpu_text}")
    for connections in (16, 64):
        w, n, d = (results[(connections, k)] for k in ("worker relay", "nginx TLS proxy", "direct"))
        print(f"ratio worker relay / nginx TLS proxy, -c{connections}: {w[0] / n[0]:.2f}x req/s, "
              f"p99 added {w[1] - d[1]:.2f} ms vs {n[1] - d[1]:.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("worker")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--only", choices=("files", "relay"), required=True)
    parser.add_argument("--launcher", default="", help="runs the worker under this command line")
    args = parser.parse_args()
    # The served file lies on tmpfs; an engine launch refuses a model cache under /dev, so the
    # relay's run keeps its cache on /tmp.
    base = "/dev/shm" if args.only == "files" else "/tmp"
    work = pathlib.Path(tempfile.mkdtemp(prefix="zorv-bench-gateway.", dir=base))
    worker = ctl = None
    try:
        sandbox = Sandbox(work / "sandbox")
        (work / "cache").mkdir()
        manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
        manifest.parent.mkdir(parents=True)
        identity = sandbox.path / "etc" / "identity"
        identity.mkdir(parents=True)
        ctl = SessionController(identity, [{"steps": [await_register(),
                                                      ack(modelTransferToken=KEY)]}],
                                worker_id="worker-bench-1").start()
        leaf = ctl.ctl.pki.server()
        (identity / "data_gateway_key.pem").write_text(leaf.key_pem)
        (identity / "data_gateway_cert.pem").write_text(leaf.cert_pem +
                                                        ctl.ctl.pki.intermediate.cert_pem)
        (identity / "data_token").write_text(DATA_TOKEN + "\n")
        manifest.write_text(json.dumps({
            "image": "x", "dataRoot": str(work / "data"),
            "cacheDisks": [{"hostPath": str(work / "cache")}],
            "peerServe": {"enabled": True, "maxSessions": 16, "aggregateMiBps": 0}}))
        mt_port, gw_port = free_tcp_port(), free_tcp_port()
        run_dir = work / "run-dir"
        run_dir.mkdir()
        env = dict(sandbox.env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_MODEL_TRANSFER_PORT=str(mt_port),
                   ZORV_DATA_PORT=str(gw_port), ZORV_ENGINE_RUNTIME="process",
                   ZORV_RUNTIME_DIR=str(run_dir),
                   ZORV_ENGINE_IMAGE_DIGEST="zorv/fake-engine@sha256:" + "ab" * 32,
                   ZORV_PROCESS_ENGINE_COMMAND=f"/bin/sh {work / 'engine' / 'engine.sh'}")
        log = open(work / "worker.log", "wb")
        if args.launcher:
            print(f"worker launched under: {args.launcher}")
        worker = subprocess.Popen(args.launcher.split() + [args.worker, "run"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_port(mt_port, "the model-transfer listener", timeout=120)
        wait_port(gw_port, "the data gateway", timeout=120)
        if args.only == "files":
            bench_files(work, ctl, worker, mt_port, args.runs)
        else:
            bench_relay(work, sandbox, ctl, gw_port, worker.pid, args.seconds)
    finally:
        if worker is not None:
            stop(worker)
        if ctl is not None:
            ctl.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
