"""Staging through the real binary, as an operator sees it: the test controller sends
cmd:stage_resources with a per-file plan whose peers are nginx servers, and an engine image that a
LAN registry (docker-registry with client certificates and the grant as password) serves; the
model lands in the primary hub, the image under its canonical name; a cancel stops a transfer and
purges what it left; a worker killed mid-download resumes where it stopped."""
import hashlib
import json
import os
import pathlib
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

import pytest

from test_session import (ack, await_register, busybox_image, command, controller,  # noqa: F401
                          messages_of, stop_cleanly, worker_env)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from endless_framing import (FRAMINGS, MIB, RESPONSE_HEAD, PeakResident,  # noqa: E402
                             send_endless)

REPO = "e2e/tiny-model"
REVISION = "0123456789abcdef0123456789abcdef01234567"
TEXT = "worker:command_response"


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, what, timeout=20, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"{what} did not listen on {port}")


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class Nginx:
    """nginx serving `www` to bearer `grant` only, logging "<status> <range> <uri>" per request."""

    def __init__(self, d: pathlib.Path, www: pathlib.Path, grant: str, limit_rate: str = "0"):
        self.dir = d
        d.mkdir(parents=True, exist_ok=True)
        (d / "tmp").mkdir(exist_ok=True)
        self.port = free_tcp_port()
        (d / "nginx.conf").write_text(f"""daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format ranges '$status $http_range $uri';
  access_log {d}/access.log ranges;
  client_body_temp_path {d}/tmp;
  limit_rate {limit_rate};
  server {{
    listen 127.0.0.1:{self.port};
    root {www};
    location / {{
      if ($http_authorization != "Bearer {grant}") {{ return 401; }}
    }}
  }}
}}
""")
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", str(d / "nginx.conf"), "-p", str(d)])
        wait_port(self.port, "nginx")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def log(self):
        p = self.dir / "access.log"
        return p.read_text().splitlines() if p.exists() else []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def file_sha256(path: pathlib.Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


class Model:
    """A model of random files of the given sizes, its weights manifest and the controller's
    per-file plan for it."""

    def __init__(self, www: pathlib.Path, sizes: dict):
        self.files = {}
        for rel, size in sizes.items():
            path = www / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            with open(path, "wb") as f:
                left = size
                while left:
                    n = min(left, 8 << 20)
                    f.write(os.urandom(n))
                    left -= n
            self.files[rel] = (size, file_sha256(path))
        entries = sorted(({"path": rel, "sha256": digest, "size": size}
                          for rel, (size, digest) in self.files.items()),
                         key=lambda e: e["path"].encode())
        root = hashlib.sha256("".join(f"{e['path']}\n{e['sha256']}\n{e['size']}\n"
                                      for e in entries).encode()).hexdigest()
        self.manifest = {"version": 1, "files": entries,
                         "total_size": sum(e["size"] for e in entries), "root_sha256": root}

    def plan(self, *peers):
        return {"files": [{"relPath": rel, "sizeBytes": size,
                           "integrity": {"algorithm": "sha256", "digest": digest},
                           "sources": [{"kind": "peer", "baseUrl": url, "grant": grant,
                                        "source": f"peer-{i}"}
                                       for i, (url, grant) in enumerate(peers)]}
                          for rel, (size, digest) in self.files.items()]}

    def ref(self):
        return {"hfRepo": REPO, "source": "hf", "manifest": self.manifest, "downloadable": False,
                "revision": REVISION}


def two_files(big):
    return {"config.json": 40, "model.safetensors": big}


def write_manifest(sandbox, **disk):
    cache = sandbox.path / "cache"
    cache.mkdir(exist_ok=True)
    path = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"image": "x", "dataRoot": str(sandbox.path / "data"),
                                "cacheDisks": [dict(hostPath=str(cache), **disk)]}))
    return cache / "hub" / ("models--" + REPO.replace("/", "--"))


def responses(ctl):
    return {m["payload"].get("requestId"): m["payload"] for m in ctl.messages()
            if m["type"] == TEXT}


def response(ctl, request_id, timeout=60):
    ctl.wait(lambda evs: request_id in responses(ctl), timeout, f"response {request_id}")
    return responses(ctl)[request_id]


def activity_cleared(ctl, operation_id):
    return any(m["type"] == "worker:activity" and m["payload"].get("operationId") == operation_id
               and m["payload"].get("activity") is None for m in ctl.messages())


def assert_staged(repo: pathlib.Path, model: Model):
    assert (repo / "refs" / "main").read_text() == REVISION
    for rel, (size, digest) in model.files.items():
        assert file_sha256(repo / "snapshots" / REVISION / rel) == digest, rel
    owner = json.loads(pathlib.Path(str(repo) + ".zorv.lock").read_text())
    assert owner["repo"] == REPO and owner["revision"] == REVISION
    # Verified against the manifest, and the verification remembered.
    assert pathlib.Path(str(repo) + ".zorv.manifest.ok").is_file()


def stage_payload(model, plan, operation_id, engine=None):
    p = {"model": model.ref(), "sourcePlan": plan, "targetStorage": "primary",
         "operationId": operation_id}
    if engine:
        p["engine"] = engine
    return p


def test_cancel_stops_the_transfer_releases_the_target_and_purges(sandbox, worker_env, controller,
                                                                  start_worker):
    repo = write_manifest(sandbox)
    www = sandbox.path / "www"
    model = Model(www, two_files(64 << 20))
    slow = Nginx(sandbox.path / "slow", www, "g1", limit_rate="2m")
    try:
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
        ctl.wait_message("worker:register")
        ctl.act(command("cmd:stage_resources", "s-1",
                        stage_payload(model, model.plan((slow.url, "g1")), "op-1")))
        ctl.wait(lambda evs: any(" /model.safetensors" in line for line in slow.log()) or
                 any(p.name.startswith("model.safetensors") for p in repo.parent.rglob("*")),
                 what="the download under way")
        time.sleep(1)

        started = time.monotonic()
        ctl.act(command("cmd:cancel_stage_resources", "c-1",
                        {"operationId": "op-1", "targetStorage": "primary"}))
        assert response(ctl, "s-1")["error"] == "Model transfer cancelled by the operator"
        assert response(ctl, "c-1")["data"] == {"acknowledged": True, "stopped": True,
                                                "found": True, "cleanup": "not_requested"}
        # The transfer had about half a minute left at 2 MiB/s: an answer well within it did not
        # wait for the transfer, however loaded the machine.
        assert time.monotonic() - started < 15
        assert activity_cleared(ctl, "op-1")
        ctl.act(command("cmd:list_stage_operations", "l-1"))
        assert response(ctl, "l-1")["data"] == {"operations": []}

        # The purge removes the partial download.
        ctl.act(command("cmd:cancel_stage_resources", "c-2",
                        {"operationId": "op-1", "targetStorage": "primary", "purge": True,
                         "repoId": REPO}))
        assert response(ctl, "c-2")["data"] == {"acknowledged": True, "stopped": True,
                                                "found": False, "cleanup": "purged"}
        hub = repo.parent
        assert [p.name for p in hub.iterdir() if p.name.startswith(repo.name)] == [], \
            sorted(p.name for p in hub.iterdir())

        # The target is free again: a new stage of the same model runs to its end.
        fast = Nginx(sandbox.path / "fast", www, "g2")
        try:
            ctl.act(command("cmd:stage_resources", "s-2",
                            stage_payload(model, model.plan((fast.url, "g2")), "op-2")))
            assert response(ctl, "s-2")["data"] == {"staged": True}, response(ctl, "s-2")
            assert_staged(repo, model)
        finally:
            fast.stop()
        stop_cleanly(w)
    finally:
        slow.stop()


def test_the_log_tells_what_the_stage_did_and_keeps_its_secrets(sandbox, worker_env, controller,
                                                                  start_worker):
    repo = write_manifest(sandbox)
    www = sandbox.path / "www"
    model = Model(www, two_files(8 << 20))
    grant = "grant-" + secrets.token_hex(16)
    hf_token = "hf_" + secrets.token_hex(16)
    peer = Nginx(sandbox.path / "peer", www, grant)
    try:
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_LOG="debug"))
        ctl.wait_message("worker:register")
        payload = stage_payload(model, model.plan((peer.url, grant)), "op-log")
        payload["hfToken"] = hf_token
        ctl.act(command("cmd:stage_resources", "s-log", payload))
        assert response(ctl, "s-log")["data"] == {"staged": True}, response(ctl, "s-log")
        w.wait_for('"message":"command finished","command":"cmd:stage_resources"')
        stop_cleanly(w)
    finally:
        peer.stop()

    events = [json.loads(line) for line in w.lines if line.startswith("{")]

    def fields(message):
        return [e["fields"] for e in events if e["fields"]["message"] == message]

    registered = fields("registration sent")
    assert len(registered) == 1
    assert registered[0]["controller"] == ctl.url and registered[0]["gpus"] == 2
    assert "staging" in registered[0]["modules_available"].split(",")
    started = fields("model stage started")
    assert [(f["repo"], f["operation_id"], f["revision"], f["source"], f["bytes"])
            for f in started] == [(REPO, "op-log", REVISION, "source plan", 40 + (8 << 20))]
    [finished] = fields("model stage finished")
    assert finished["result"] == "ok" and finished["bytes"] >= 40 + (8 << 20)
    assert finished["seconds"] >= 0 and finished["mb_per_s"] >= 0
    [answered] = [f for f in fields("command finished") if f["request_id"] == "s-log"]
    assert answered["command"] == "cmd:stage_resources" and answered["ok"] is True
    assert [f["command"] for f in fields("command started")
            if f["request_id"] == "s-log"] == ["cmd:stage_resources"]
    # At debug too, neither the grant nor the token is anywhere in the log.
    leaks = [line for line in w.lines if grant in line or hf_token in line]
    assert not leaks, leaks
    # Nothing of the stage stays in the hub's scratch area.
    scratch = repo.parent / ".staging-tmp"
    assert not scratch.exists() or list(scratch.iterdir()) == [], list(scratch.iterdir())


def test_a_broken_manifest_fails_cache_commands_with_its_error_and_makes_no_default_cache(
        sandbox, worker_env, controller, start_worker):
    manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    manifest.parent.mkdir(parents=True, exist_ok=True)
    manifest.write_text('{\n  "image": "x",\n  "dataRoot": "/data",\n}')  # a trailing comma
    model = Model(sandbox.path / "www", two_files(1 << 20))
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")
    error = f"cannot read manifest: {manifest}: trailing comma at line 4 column 1"
    ctl.act(command("cmd:stage_resources", "s-1",
                    stage_payload(model, model.plan(("http://127.0.0.1:9/", "g")), "op-1")))
    assert response(ctl, "s-1")["error"] == error
    ctl.act(command("cmd:scan_model_caches", "m-1"))
    assert response(ctl, "m-1")["error"] == error
    # Neither the stage nor the session's cache tasks fell back to the default cache folder.
    assert not (sandbox.root / "var" / "lib" / "gpu-zorvane").exists()

    # Mended, the same commands use the manifest's disk.
    write_manifest(sandbox)
    ctl.act(command("cmd:scan_model_caches", "m-2"))
    assert "error" not in response(ctl, "m-2"), response(ctl, "m-2")
    assert not (sandbox.root / "var" / "lib" / "gpu-zorvane").exists()
    stop_cleanly(w)
    # Read by every command and cache task, warned about once.
    assert messages_of(w).count("cannot read the node manifest") == 1


def saved_parts(hub, name):
    """The parts the resume sidecar of `name` lists now; none while it is not written."""
    try:
        return json.loads(next(hub.rglob(f".{name}.zorv-parts")).read_text())["parts"]
    except (StopIteration, OSError, ValueError):
        return []


def test_a_killed_worker_resumes_its_download(sandbox, worker_env, controller, start_worker):
    repo = write_manifest(sandbox)
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 3000, "shard-1.bin": 5 << 20, "shard-2.bin": 300 << 20})
    peer = Nginx(sandbox.path / "peer", www, "g1", limit_rate="4m")
    try:
        ctl = controller([{"steps": [await_register(), ack()]},
                          {"steps": [await_register(), ack()]}])
        env = dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url)
        w = start_worker(env)
        ctl.wait_message("worker:register")
        payload = stage_payload(model, model.plan((peer.url, "g1")), "op-1")
        ctl.act(command("cmd:stage_resources", "s-1", payload))
        hub = repo.parent

        # Killed once the saved layout shows a part past the 8 MiB a restart takes back, so
        # that the restart resumes from inside that part.
        ctl.wait(lambda evs: any(p["done"] > 8 << 20 and p["done"] < p["end"] - p["start"]
                                 for p in saved_parts(hub, "shard-2.bin")),
                 timeout=60, what="a part of the big file saved past 8 MiB")
        w.proc.send_signal(signal.SIGKILL)
        w.proc.wait(10)
        # nginx logs a request when it ends: the killed connections are logged now.
        time.sleep(0.5)
        first_run = peer.log()
        parallel = {line.split(" ")[1] for line in first_run if "/shard-2.bin" in line}
        assert len(parallel) > 1, first_run
        sidecar = json.loads(next(hub.rglob(".shard-2.bin.zorv-parts")).read_text())
        assert any(p["done"] > 0 for p in sidecar["parts"]), sidecar
        # The restart keeps the saved layout whatever its siblings hold of the connections then.

        w2 = start_worker(env)
        ctl.wait(lambda evs: ctl.connections() >= 2, what="the second connection")
        ctl.act(command("cmd:stage_resources", "s-2", payload))
        assert response(ctl, "s-2", timeout=180)["data"] == {"staged": True}
        assert_staged(repo, model)
        # The restarted download asked only for what was missing: each unfinished part from its
        # saved count less the 8 MiB that may not have reached the disk.
        again = [line.split(" ")[1] for line in peer.log()[len(first_run):]
                 if "/shard-2.bin" in line and line.split(" ")[1].startswith("bytes=")]
        spans = [tuple(int(x) for x in r.split("=")[1].split("-")) for r in again]
        assert spans and sum(b - a + 1 for a, b in spans) < 300 << 20, again
        resumed = {p["start"] + max(p["done"] - (8 << 20), 0) for p in sidecar["parts"]
                   if p["done"] < p["end"] - p["start"]}
        assert resumed <= {a for a, _ in spans}, (sidecar, again)
        assert any(a > p["start"] for p in sidecar["parts"] for a, _ in spans
                   if p["start"] <= a < p["end"]), (sidecar, again)
        stop_cleanly(w2)
    finally:
        peer.stop()


class EndlessFramingPeer:
    """A peer that answers every request 200, chunked, with framing that never ends (at most
    `limit` bytes of it per answer)."""

    def __init__(self, framing, limit):
        self.framing, self.limit = framing, limit
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.answered = 0
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            conn.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.answered += 1
            conn.sendall(RESPONSE_HEAD)
            send_endless(conn, self.framing, self.limit)

    def close(self):
        self.sock.close()


def test_a_peer_whose_chunk_framing_never_ends_fails_the_stage_within_bounded_memory(
        sandbox, worker_env, controller, start_worker):
    repo = write_manifest(sandbox)
    model = Model(sandbox.path / "www", {"config.json": 40})
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")
    what = {"extension": "chunk extensions", "trailer": "trailer"}
    # The first stage also sets up what any stage uses (pools, buffers): the worker's growth is
    # measured from the second on.
    for i, framing in enumerate(["extension", *FRAMINGS]):
        # Each answer could hold 64 MiB: a worker that kept it would grow by far more than the
        # bound, the retries' connections on top.
        peer = EndlessFramingPeer(framing, 64 * MIB)
        try:
            with PeakResident(w.proc.pid) as resident:
                ctl.act(command("cmd:stage_resources", f"s-{i}",
                                stage_payload(model, model.plan((peer.url, "g1")), f"op-{i}")))
                answer = response(ctl, f"s-{i}", timeout=120)
        finally:
            peer.close()
        if i > 0:
            assert resident.growth_kib < 32 << 10, (framing, resident.growth_kib)
        assert peer.answered >= 1
        assert what[framing] in answer.get("error", ""), answer
        assert f"127.0.0.1:{peer.port}" in answer["error"], answer
        assert not (repo / "snapshots" / REVISION / "config.json").exists()
    stop_cleanly(w)


class HostFiles:
    """What an engine's links in the cache point at on the host: a file that does not exist and
    an 18-byte file that does. Neither may be created or changed through the cache."""

    def __init__(self, d: pathlib.Path):
        d.mkdir(parents=True, exist_ok=True)
        self.missing = d / "created-through-a-link.json"
        self.existing = d / "existing.txt"
        self.existing.write_bytes(b"host file, 18 byte")

    def assert_unchanged(self):
        assert not os.path.lexists(self.missing), "a host file was created through the cache"
        assert self.existing.read_bytes() == b"host file, 18 byte"


def plant_link_to_missing(staging, host):
    (staging / "config.json").symlink_to(host.missing)


def plant_link_to_existing(staging, host):
    (staging / "config.json").symlink_to(host.existing)


def plant_fifos(staging, host):
    # One where a file fetched as one stream goes, one where a file fetched in parallel parts goes,
    # whose resume sidecar is a link.
    os.mkfifo(staging / "config.json")
    os.mkfifo(staging / "model.safetensors")
    (staging / ".model.safetensors.zorv-parts").symlink_to(host.existing)


@pytest.mark.parametrize("plant", [plant_link_to_missing, plant_link_to_existing, plant_fifos],
                         ids=["link to a missing host file", "link to an existing host file",
                              "FIFOs"])
def test_links_and_fifos_planted_in_the_staging_area_are_replaced_never_followed(
        sandbox, worker_env, controller, start_worker, plant):
    """An engine mounts the cache read-write as root and plants entries where the stage's partial
    files go. The staging area is the worker's own scratch: what is not a regular file there
    cannot be a partial file of its own, so it is removed (the link itself, not its target) and
    the file fetched anew. The stage answers at once with the right bytes; nothing outside the
    cache is created or changed."""
    repo = write_manifest(sandbox)
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 242, "model.safetensors": 64 << 20})
    host = HostFiles(sandbox.path / "host")
    staging = repo.parent / ".staging-tmp" / repo.name / REVISION
    staging.mkdir(parents=True)
    plant(staging, host)
    peer = Nginx(sandbox.path / "peer", www, "g1")
    try:
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
        ctl.wait_message("worker:register")
        ctl.act(command("cmd:stage_resources", "s-1",
                        stage_payload(model, model.plan((peer.url, "g1")), "op-1")))
        # A FIFO opened for writing blocked the stage for good: an answer at all shows it is not.
        reply = response(ctl, "s-1", timeout=60)
        assert reply.get("data") == {"staged": True}, reply
        assert_staged(repo, model)
        host.assert_unchanged()
        stop_cleanly(w)
    finally:
        peer.stop()
    host.assert_unchanged()


def test_a_linked_folder_in_the_staging_area_fails_the_stage_and_nothing_leaves_the_cache(
        sandbox, worker_env, controller, start_worker):
    """The model's folder of the staging area replaced by a link to a host folder: nothing is
    created or removed behind it, and the stage answers with an error that names the link."""
    repo = write_manifest(sandbox)
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 242})
    host = HostFiles(sandbox.path / "host")
    scratch = repo.parent / ".staging-tmp"
    scratch.mkdir(parents=True)
    (host.existing.parent / REVISION).mkdir()
    (scratch / repo.name).symlink_to(host.existing.parent)
    before = sorted(p.name for p in host.existing.parent.rglob("*"))
    peer = Nginx(sandbox.path / "peer", www, "g1")
    try:
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
        ctl.wait_message("worker:register")
        ctl.act(command("cmd:stage_resources", "s-1",
                        stage_payload(model, model.plan((peer.url, "g1")), "op-1")))
        reply = response(ctl, "s-1", timeout=60)
        assert "immutable source plan failed" in reply.get("error", ""), reply
        assert "symbolic link" in reply["error"], reply
        assert sorted(p.name for p in host.existing.parent.rglob("*")) == before
        host.assert_unchanged()
        assert not (repo / "snapshots").exists()
        assert peer.log() == []
        stop_cleanly(w)
    finally:
        peer.stop()


class FileServer:
    """tests/support/download_server.py serving `www` at /<options>/<name>, faults chosen by the
    options; it asks for no grant."""

    def __init__(self, www: pathlib.Path):
        script = pathlib.Path(__file__).resolve().parents[1] / "support" / "download_server.py"
        self.proc = subprocess.Popen([sys.executable, str(script), str(www)],
                                     stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def base(self, options):
        return f"http://127.0.0.1:{self.port}/{options}"

    def requests(self):
        """The paths asked for so far, unquoted, in arrival order."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/_log", timeout=10) as r:
            return [urllib.parse.unquote(json.loads(line)["path"])
                    for line in r.read().decode().splitlines()]

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)


# Small floors, so that a source under them is given up within seconds: a second's window.
FLOORS_ENV = {"ZORV_DOWNLOAD_RATE_FLOOR": "1024", "ZORV_DOWNLOAD_RATE_WINDOW": "1"}


def peer_plan(model, sources_of):
    return {"files": [{"relPath": rel, "sizeBytes": size,
                       "integrity": {"algorithm": "sha256", "digest": digest},
                       "sources": [{"kind": "peer", "baseUrl": url, "grant": "g", "source": name}
                                   for name, url in sources_of(rel)]}
                      for rel, (size, digest) in model.files.items()]}


def test_sources_that_never_finish_give_way_to_the_next_source(sandbox, worker_env, controller,
                                                               start_worker):
    """Each file's first source never finishes in its own way: it closes after one byte of every
    answer, sends half of every answer and then goes silent, or drips a byte a second. Each is given
    up within the floors, and the good second source serves the file."""
    repo = write_manifest(sandbox)
    www = sandbox.path / "www"
    model = Model(www, {"one-byte.bin": 3 << 20, "half-silent.bin": 3 << 20, "drip.bin": 3 << 20})
    stuck = {"one-byte.bin": "cut=1", "half-silent.bin": "halfstall", "drip.bin": "drip=1"}
    server = FileServer(www)
    try:
        plan = peer_plan(model, lambda rel: [("stuck-peer", server.base(stuck[rel])),
                                             ("good-peer", server.base("ok"))])
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, **FLOORS_ENV))
        ctl.wait_message("worker:register")
        ctl.act(command("cmd:stage_resources", "s-1", stage_payload(model, plan, "op-1")))
        # Each of them used to hold its file for ever. Within the floors the stage takes seconds;
        # the time-out only says that it ended.
        assert response(ctl, "s-1", timeout=180)["data"] == {"staged": True}, response(ctl, "s-1")
        assert_staged(repo, model)
        seen = server.requests()
        for rel, options in stuck.items():
            tried = [i for i, path in enumerate(seen) if path == f"/{options}/{rel}"]
            served = [i for i, path in enumerate(seen) if path == f"/ok/{rel}"]
            # The first request and at most five retries, then the next source.
            assert 1 <= len(tried) <= 6, (rel, seen)
            assert served and served[0] > tried[-1], (rel, seen)
        stop_cleanly(w)
    finally:
        server.stop()


@pytest.mark.parametrize("options,floor", [
    ("cut=1", "under the progress floor of 1 MiB"),
    ("drip=1", "under the floor of 1 KiB/s over 1 s"),
])
def test_a_file_whose_only_source_never_finishes_fails_naming_the_floor(
        sandbox, worker_env, controller, start_worker, options, floor):
    repo = write_manifest(sandbox)
    www = sandbox.path / "www"
    model = Model(www, {"weights.bin": 3 << 20})
    server = FileServer(www)
    try:
        plan = peer_plan(model, lambda rel: [("stuck-peer", server.base(options))])
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, **FLOORS_ENV))
        ctl.wait_message("worker:register")
        ctl.act(command("cmd:stage_resources", "s-1", stage_payload(model, plan, "op-1")))
        error = response(ctl, "s-1", timeout=180).get("error", "")
        assert "all assigned sources failed for weights.bin (peer: " in error, error
        assert floor in error, error
        assert 1 <= server.requests().count(f"/{options}/weights.bin") <= 6, server.requests()
        # Nothing of the source was published.
        assert not (repo / "snapshots").exists() or not any((repo / "snapshots").rglob("*"))
        assert not (repo / "refs").exists()
        stop_cleanly(w)
    finally:
        server.stop()


def owned_repo(hub: pathlib.Path, repo_id: str, size: int):
    d = hub / ("models--" + repo_id.replace("/", "--"))
    rev = hashlib.sha1(repo_id.encode()).hexdigest()
    (d / "refs").mkdir(parents=True)
    (d / "refs" / "main").write_text(rev)
    (d / "snapshots" / rev).mkdir(parents=True)
    (d / "snapshots" / rev / "weights.bin").write_bytes(os.urandom(size))
    pathlib.Path(str(d) + ".zorv.lock").write_text(json.dumps(
        {"repo": repo_id, "revision": rev, "node_id": "worker-test-1", "staged_at": 1,
         "source": "hf", "by": "gpu-zorvane-worker"}))
    return d


def test_eviction_asks_the_controller_and_never_offers_a_model_a_container_uses(
        sandbox, worker_env, controller, start_worker, tmp_path):
    busybox = busybox_image(tmp_path)
    # 5 MiB of budget: two old models of 2 MiB each and a new one of 2 MiB do not fit.
    repo = write_manifest(sandbox, budgetGb=5 / 1024)
    hub = repo.parent
    busy = owned_repo(hub, "e2e/old-busy", 2 << 20)
    idle = owned_repo(hub, "e2e/old-idle", 2 << 20)
    www = sandbox.path / "www"
    model = Model(www, two_files(2 << 20))
    peer = Nginx(sandbox.path / "peer", www, "g1")
    name = "infer-e2e-" + os.urandom(4).hex()
    subprocess.run(["docker", "run", "-d", "--name", name, "-e", "MODEL=e2e/old-busy", busybox,
                    "sleep", "600"], check=True, capture_output=True)
    try:
        # The controller allows both; only what the worker offered may go.
        ctl = controller([{"steps": [await_register(), ack()]}],
                         eviction_advice=[{"hfRepo": "e2e/old-busy"}, {"hfRepo": "e2e/old-idle"}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
        ctl.wait_message("worker:register")
        ctl.act(command("cmd:stage_resources", "s-1",
                        stage_payload(model, model.plan((peer.url, "g1")), "op-1")))
        assert response(ctl, "s-1")["data"] == {"staged": True}, response(ctl, "s-1")
        asked = ctl.wait_event("eviction_advice")["request"]
        assert [c["hfRepo"] for c in asked["candidates"]] == ["e2e/old-idle"], asked
        assert asked["neededGb"] > 0
        assert busy.is_dir() and not idle.exists()
        assert_staged(repo, model)
        stop_cleanly(w)
    finally:
        subprocess.run(["docker", "rm", "-f", name], capture_output=True)
        peer.stop()


def lan_address():
    """A non-loopback IPv4 address of this host: the Docker daemon treats 127.0.0.0/8 registries
    as insecure and then never presents the client certificate of certs.d."""
    out = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
    found = [a for a in out if "." in a and not a.startswith("127.")]
    if not found:
        pytest.fail("no non-loopback IPv4 address on this host (docker0 is missing)")
    return found[0]


class LanRegistry:
    """docker-registry as a peer's LAN image registry: TLS from the controller's PKI, client
    certificates required, and htpasswd user "registry" whose password is the grant."""

    def __init__(self, d: pathlib.Path, pki, grant: str):
        d.mkdir(parents=True, exist_ok=True)
        self.dir = d
        self.host = lan_address()
        with socket.socket() as s:
            s.bind((self.host, 0))
            self.port = s.getsockname()[1]
        server = pki.server(ip_addresses=(self.host,))
        (d / "srv.crt").write_text(server.cert_pem + pki.intermediate.cert_pem)
        (d / "srv.key").write_text(server.key_pem)
        (d / "ca.pem").write_text(pki.root.cert_pem)
        hashed = subprocess.run(["htpasswd", "-Bbn", "registry", grant], check=True,
                                capture_output=True, text=True).stdout
        (d / "htpasswd").write_text(hashed)
        (d / "config.yml").write_text(f"""version: 0.1
log: {{ level: info, accesslog: {{ disabled: false }} }}
storage: {{ filesystem: {{ rootdirectory: {d}/data }} }}
http: {{ addr: "{self.host}:{self.port}", secret: zorv-e2e, tls: {{ certificate: {d}/srv.crt, key: {d}/srv.key, clientcas: [{d}/ca.pem] }} }}
auth: {{ htpasswd: {{ realm: zorv-lan, path: {d}/htpasswd }} }}
""")
        self.log_file = open(d / "registry.log", "wb")
        self.proc = subprocess.Popen(["docker-registry", "serve", str(d / "config.yml")],
                                     stdout=self.log_file, stderr=subprocess.STDOUT)
        wait_port(self.port, "docker-registry", host=self.host)

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def manifest_gets(self):
        text = (self.dir / "registry.log").read_text(errors="replace")
        return sum(1 for line in text.splitlines()
                   if "/manifests/" in line and ('"GET ' in line or '"HEAD ' in line))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log_file.close()


def test_stage_a_model_and_an_engine_image_then_again_after_a_restart(
        sandbox, worker_env, controller, start_worker, tmp_path):
    busybox = busybox_image(tmp_path)
    repo = write_manifest(sandbox)
    www = sandbox.path / "www"
    model = Model(www, two_files(4 << 20))
    peer = Nginx(sandbox.path / "peer", www, "g1")
    ctl = controller([{"steps": [await_register(), ack()]}, {"steps": [await_register(), ack()]}],
                     grant_refresh={"peer-reg": "fresh-grant"})
    pki = ctl.ctl.pki
    registry = LanRegistry(sandbox.path / "registry", pki, "fresh-grant")
    certs = pathlib.Path("/etc/docker/certs.d") / registry.address
    wanted = "zorv-e2e/tiny-" + os.urandom(3).hex()
    lan_repo = "zorv/" + ("docker.io/" + wanted).encode().hex()
    docker_config = sandbox.path / "docker-config"
    try:
        # The image, pushed into the peer's registry under its LAN name.
        certs.mkdir(parents=True, exist_ok=True)
        (certs / "ca.crt").write_text(pki.root.cert_pem)
        client = pki.client("pusher")
        (certs / "client.cert").write_text(client.cert_pem + pki.intermediate.cert_pem)
        (certs / "client.key").write_text(client.key_pem)
        lan_ref = f"{registry.address}/{lan_repo}:1"
        subprocess.run(["docker", "tag", busybox, lan_ref], check=True)
        subprocess.run(["docker", "--config", str(docker_config), "login", "-u", "registry",
                        "--password-stdin", registry.address], input=b"fresh-grant", check=True,
                       capture_output=True)
        pushed = subprocess.run(["docker", "--config", str(docker_config), "push", lan_ref],
                                check=True, capture_output=True, text=True).stdout
        digest = next(w for w in pushed.split() if w.startswith("sha256:"))
        subprocess.run(["docker", "rmi", lan_ref], check=True, capture_output=True)
        image = f"{wanted}@{digest}"
        engine = {"dockerImage": image,
                  "source": {"host": registry.host, "port": registry.port, "grant": "stale-grant",
                             "servingNodeId": "peer-reg"}}

        env = dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url)
        w = start_worker(env)
        ctl.wait_message("worker:register")
        ctl.act(command("cmd:stage_resources", "s-1",
                        stage_payload(model, model.plan((peer.url, "g1")), "op-1", engine)))
        assert response(ctl, "s-1", timeout=120)["data"] == {"staged": True}, response(ctl, "s-1")
        assert_staged(repo, model)
        assert activity_cleared(ctl, "op-1")
        # The stale grant was refused once, refreshed once, and the second pull landed.
        refreshes = [e for e in ctl.events if e.get("event") == "grant_refresh"]
        assert len(refreshes) == 1 and refreshes[0]["request"]["sourceNodeId"] == "peer-reg"
        canonical = f"{wanted}:zorv-digest"
        assert subprocess.run(["docker", "image", "inspect", canonical],
                              capture_output=True).returncode == 0
        assert subprocess.run(["docker", "image", "inspect", lan_ref],
                              capture_output=True).returncode != 0
        assert oct((certs / "client.key").stat().st_mode & 0o777) == "0o600"

        # Again, and again after a restart: nothing is transferred.
        served, pulled = len(peer.log()), registry.manifest_gets()
        ctl.act(command("cmd:stage_resources", "s-2",
                        stage_payload(model, model.plan((peer.url, "g1")), "op-2", engine)))
        assert response(ctl, "s-2")["data"] == {"staged": True}
        stop_cleanly(w)
        w2 = start_worker(env)
        ctl.wait(lambda evs: ctl.connections() >= 2, what="the second connection")
        ctl.act(command("cmd:stage_resources", "s-3",
                        stage_payload(model, model.plan((peer.url, "g1")), "op-3", engine)))
        assert response(ctl, "s-3")["data"] == {"staged": True}
        assert (len(peer.log()), registry.manifest_gets()) == (served, pulled)
        assert len([e for e in ctl.events if e.get("event") == "grant_refresh"]) == 1
        stop_cleanly(w2)
    finally:
        registry.stop()
        peer.stop()
        shutil.rmtree(certs, ignore_errors=True)
        subprocess.run(["docker", "rmi", "-f", f"{wanted}:zorv-digest"], capture_output=True)
