#!/usr/bin/env python3
"""The worker's LAN image registry beside docker-registry and containerd itself, in the same run.

One random blob (--size-mib, 500 by default) is put into dockerd's containerd (namespace "moby")
and uploaded to the docker-registry of scripts/test-services (TLS, ci/ci). curl fetches it into
/dev/null from the worker's data gateway (client certificate and a registry grant) and from
docker-registry; `ctr content get` into /dev/null is the floor, what containerd itself delivers.
Printed: the median wall time of --runs runs, MiB/s, and the worker's ratio to each peer.

Then `docker pull` of an image of --pull-mib MiB (a busybox base and four layers of random bytes;
0 skips it) from the worker, which has it in containerd only, beside the same image pushed to
docker-registry: dockerd drops the image between runs, so every layer travels each time.

usage: registry_bench.py WORKER_BINARY [--runs N] [--size-mib M] [--pull-mib M]
"""
import argparse
import hashlib
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "controller"))
sys.path.insert(0, str(ROOT / "tests" / "support"))

from docker_api_proxy import DockerApiProxy  # noqa: E402
from session_script import SessionController, ack, await_register, command  # noqa: E402
from test_lan_registry import (CONTAINERD, DATA_TOKEN, PEER, ctr, host_address,  # noqa: E402
                               lan_name, peer_client_cert, registry_grant, run, unique_rootfs)
from test_staging import free_tcp_port, response, wait_port  # noqa: E402

MIB = 1 << 20
REGISTRY = "https://127.0.0.1:5000"
REGISTRY_CA = os.path.join(os.environ.get("ZORV_SVC_DIR", "/tmp/zorv-test-services"), "reg", "ca.crt")


def timed(args):
    start = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=600)
    return time.monotonic() - start


def upload_to_registry(path, digest, ca):
    """A monolithic blob upload to docker-registry's repository zorv-bench/blob."""
    head = subprocess.run(["curl", "-fsS", "--cacert", ca, "-u", "ci:ci", "-X", "POST", "-D", "-",
                           "-o", "/dev/null", f"{REGISTRY}/v2/zorv-bench/blob/blobs/uploads/"],
                          capture_output=True, text=True, check=True, timeout=60).stdout
    location = next(l.split(":", 1)[1].strip() for l in head.splitlines()
                    if l.lower().startswith("location:"))
    if location.startswith("/"):
        location = REGISTRY + location
    sep = "&" if "?" in location else "?"
    subprocess.run(["curl", "-fsS", "--cacert", ca, "-u", "ci:ci", "-X", "PUT",
                    "-H", "Content-Type: application/octet-stream", "--data-binary", f"@{path}",
                    f"{location}{sep}digest={digest}"], check=True, timeout=600,
                   stdout=subprocess.DEVNULL)


class PullImage:
    """An image of `mib` MiB in containerd only (dockerd keeps no copy) and in docker-registry."""

    def __init__(self, work, mib):
        suffix = os.urandom(6).hex()
        self.repository = f"docker.io/zorv-bench/pull-{suffix}"
        self.local = f"zorv-bench/pull-{suffix}:v1"
        self.pushed = f"127.0.0.1:5000/zorv-bench/pull-{suffix}:v1"
        self.config = work / "registry-config"
        self.config.mkdir()
        base = f"zorv-bench/pull-base-{suffix}:v1"
        run("docker", "import", "-", base, input=unique_rootfs(suffix))
        image = base
        layer = work / "layer"
        for i in range(4):
            with open(layer, "wb") as f:
                for _ in range(mib // 4):
                    f.write(os.urandom(MIB))
            box = f"zorv-bench-pull-{suffix}-{i}"
            run("docker", "create", "--name", box, image, "sh")
            try:
                run("docker", "cp", str(layer), f"{box}:/layer-{i}", timeout=600)
                image = f"zorv-bench/pull-{suffix}:l{i}"
                run("docker", "commit", box, image, timeout=600)
            finally:
                run("docker", "rm", "-f", box, check=False)
        layer.unlink()
        run("docker", "tag", image, self.local)
        saved = work / "image.tar"
        run("docker", "save", "-o", str(saved), self.local, timeout=600)
        with open(saved, "rb") as f:
            subprocess.run(["ctr", "-a", CONTAINERD, "-n", "moby", "images", "import",
                            "--no-unpack", "-"], stdin=f, check=True, timeout=900,
                           stdout=subprocess.DEVNULL)
        saved.unlink()
        run("docker", "tag", self.local, self.pushed)
        run("docker", "--config", str(self.config), "login", "-u", "ci", "--password-stdin",
            "127.0.0.1:5000", input=b"ci")
        run("docker", "--config", str(self.config), "push", self.pushed, timeout=900)
        self.drop_docker_copies(suffix)

    def drop_docker_copies(self, suffix):
        listed = run("docker", "images", "--format", "{{.Repository}}:{{.Tag}}").stdout.decode()
        names = [n for n in listed.split() if f"pull-{suffix}" in n or f"pull-base-{suffix}" in n]
        if names:
            run("docker", "rmi", "-f", *names, check=False)

    def remove(self):
        ctr("images", "rm", f"{self.repository}:v1", check=False)
        run("docker", "rmi", "-f", self.pushed, check=False)


def pull_bench(args, image, work, ctl, port):
    address = f"{host_address()}:{port}"
    certs = pathlib.Path("/etc/docker/certs.d") / address
    peer_client_cert(ctl.ctl.pki, certs, PEER)
    config = work / "peer-config"
    config.mkdir()
    remote = f"{address}/{lan_name(image.repository)}:v1"
    try:
        run("docker", "--config", str(config), "login", "-u", "registry", "--password-stdin",
            address, input=registry_grant().encode())
        times = {"worker": [], "docker-registry": []}
        for _ in range(args.runs):
            for source, ref, cfg in (("worker", remote, config),
                                     ("docker-registry", image.pushed, image.config)):
                start = time.monotonic()
                run("docker", "--config", str(cfg), "pull", ref, timeout=1800)
                times[source].append(time.monotonic() - start)
                run("docker", "rmi", "-f", ref)
        medians = {k: statistics.median(v) for k, v in times.items()}
        print(f"docker pull of a {args.pull_mib} MiB image of 5 layers, median of {args.runs} runs")
        for k, t in medians.items():
            print(f"  {k:16} {t:7.3f} s  {args.pull_mib / t:8.1f} MiB/s")
        print(f"  worker / docker-registry pull time: "
              f"{medians['worker'] / medians['docker-registry']:.2f}x (goal <= 1.0)")
    finally:
        run("docker", "rmi", "-f", remote, check=False)
        shutil.rmtree(certs, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("worker")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=500)
    parser.add_argument("--pull-mib", type=int, default=1024)
    args = parser.parse_args()
    ca = REGISTRY_CA
    if not pathlib.Path(CONTAINERD).exists() or not pathlib.Path(ca).exists():
        sys.exit("dockerd's containerd and the test registry are needed: scripts/test-services start")
    work = pathlib.Path(tempfile.mkdtemp(prefix="zorv-bench-registry.", dir="/dev/shm"))
    worker = ctl = proxy = image = None
    digest = None
    try:
        blob = work / "blob"
        with open(blob, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MIB))
        digest = "sha256:" + hashlib.sha256(blob.read_bytes()).hexdigest()
        with open(blob, "rb") as f:
            subprocess.run(["ctr", "-a", CONTAINERD, "-n", "moby", "content", "ingest",
                            "--expected-digest", digest, "zorv-bench-" + digest], stdin=f,
                           check=True, timeout=600)
        ctr("content", "label", digest, "containerd.io/gc.root=zorv-bench")
        upload_to_registry(blob, digest, ca)

        sandbox_env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_")}
        identity = work / "etc" / "identity"
        identity.mkdir(parents=True)
        manifest = work / "etc" / "manifest.json"
        manifest.write_text(json.dumps({"image": "x", "dataRoot": str(work / "data")}))
        ctl = SessionController(identity, [{"steps": [await_register(),
                                                      ack(dataToken=DATA_TOKEN)]}]).start()
        # dockerd pulls from the host's own non-loopback address: it sends no client
        # certificate to a loopback registry.
        leaf = ctl.ctl.pki.server(dns_names=("localhost",),
                                  ip_addresses=("127.0.0.1", host_address()))
        (identity / "data_gateway_key.pem").write_text(leaf.key_pem)
        (identity / "data_gateway_cert.pem").write_text(leaf.cert_pem +
                                                        ctl.ctl.pki.intermediate.cert_pem)
        (identity / "data_token").write_text(DATA_TOKEN + "\n")
        proxy = DockerApiProxy(work / "docker.sock").start()
        proxy.override("GET", r"/info",
                       patch={"DriverStatus": [["driver-type", "io.containerd.snapshotter.v1"]]})
        port = free_tcp_port()
        env = dict(sandbox_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_DATA_PORT=str(port),
                   ZORV_MANIFEST_PATH=str(manifest), ZORV_IDENTITY_DIR=str(identity),
                   ZORV_TEST_ROOT=str(work / "root"), ZORV_WORKER_HEALTH_PORT="0",
                   DOCKER_HOST=proxy.docker_host)
        (work / "root").mkdir()
        log = open(work / "worker.log", "wb")
        worker = subprocess.Popen([args.worker, "run"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log)
        wait_port(port, "the data gateway", timeout=120)
        ctl.wait_message("worker:register", timeout=120)
        ctl.act(command("cmd:registry_config", "bench-1", {"enabled": True}))
        switched = response(ctl, "bench-1", timeout=120)
        if not switched.get("success"):
            sys.exit(f"the registry did not switch on: {switched}")

        cert, key, _ = peer_client_cert(ctl.ctl.pki, work / "peer", PEER)
        name = "zorv/" + b"docker.io/zorv-bench/blob".hex()
        worker_args = ["curl", "-fsS", "-k", "--http1.1", "--cert", str(cert), "--key", str(key),
                       "-u", "registry:" + registry_grant(), "-o", "/dev/null",
                       f"https://127.0.0.1:{port}/v2/{name}/blobs/{digest}"]
        registry_args = ["curl", "-fsS", "--http1.1", "--cacert", ca, "-u", "ci:ci", "-o",
                         "/dev/null", f"{REGISTRY}/v2/zorv-bench/blob/blobs/{digest}"]
        floor_args = ["ctr", "-a", CONTAINERD, "-n", "moby", "content", "get", digest]
        times = {"worker": [], "docker-registry": [], "ctr content get": []}
        for _ in range(args.runs):
            times["worker"].append(timed(worker_args))
            times["docker-registry"].append(timed(registry_args))
            times["ctr content get"].append(timed(floor_args))
        medians = {k: statistics.median(v) for k, v in times.items()}
        print(f"blob of {args.size_mib} MiB, median of {args.runs} runs")
        for k, t in medians.items():
            print(f"  {k:16} {t:7.3f} s  {args.size_mib / t:8.1f} MiB/s")
        print(f"  worker / docker-registry throughput: "
              f"{medians['docker-registry'] / medians['worker']:.2f}x (goal >= 1.2)")
        print(f"  worker / containerd floor throughput: "
              f"{medians['ctr content get'] / medians['worker']:.2f}x (goal >= 0.9)")
        if args.pull_mib > 0:
            image = PullImage(work, args.pull_mib)
            pull_bench(args, image, work, ctl, port)
    finally:
        if worker is not None:
            worker.terminate()
            worker.wait(timeout=30)
        if proxy is not None:
            proxy.stop()
        if ctl is not None:
            ctl.stop()
        if digest:
            ctr("content", "rm", digest, check=False)
        if image is not None:
            image.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
