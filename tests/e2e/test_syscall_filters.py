"""The worker run as a sandbox or an older kernel runs it, under a system-call filter: a container
runtime's seccomp profile or systemd's SystemCallFilter= answering openat2 with EPERM, a kernel
without openat2 (ENOSYS), and kernels 5.4 and 4.18 (every call from 436, and from 335, missing).
Under each, through the real binary: the worker starts and says once that it walks folders one
name at a time, serves a peer file (and still refuses a link out of the repository), reports its
cache writable with the model in its inventory, describes the model, stages another, probes an
import source and deletes the staged model."""
import hashlib
import json
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import free_port, started_workers
from test_session import ack, await_register, command, controller, stop_cleanly, worker_env  # noqa: F401
from test_staging import REPO, Model, Nginx, assert_staged, response, stage_payload

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from grant_issuer import grant, issue  # noqa: E402

FILTER = (pathlib.Path(os.environ.get("ZORV_BINARY_DIR", "")) / "tests" / "fakes" / "syscall_filter"
          / "syscall_filter")

FILTERS = {
    "openat2 refused with EPERM": ["--deny", "openat2=EPERM"],
    "openat2 missing": ["--deny", "openat2=ENOSYS"],
    "kernel 5.4": ["--deny-from", "436=ENOSYS"],
    "kernel 4.18": ["--deny-from", "335=ENOSYS"],
}

KEY = "mt-key"
SOURCE = "worker-test-1"  # the test controller's worker id
SERVED = "org/served"
SERVED_REV = "ab" * 20
IMPORTED = "org/importable"
IMPORTED_REV = "cd" * 20
FALLBACK_LINE = "openat2 is not available here"


def folder_of(repo_id):
    return "models--" + repo_id.replace("/", "--")


def hub_repo(hub, repo_id, revision, files, owned):
    """A repository as hub clients leave it: blobs, and snapshot links into them."""
    repo = hub / folder_of(repo_id)
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(revision)
    (repo / "blobs").mkdir()
    for rel, data in files.items():
        blob = repo / "blobs" / hashlib.sha256(data).hexdigest()
        blob.write_bytes(data)
        link = repo / "snapshots" / revision / rel
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(os.path.relpath(blob, link.parent))
    if owned:
        pathlib.Path(str(repo) + ".zorv.lock").write_text("{}")
    return repo


def curl(port, path, token):
    r = subprocess.run(["curl", "-q", "-sS", "-o", "-", "-w", "\n%{http_code}", "-H",
                        f"Authorization: Bearer {token}", f"http://127.0.0.1:{port}{path}"],
                       capture_output=True, timeout=60)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status), body


class Asker:
    def __init__(self, ctl):
        self.ctl = ctl
        self.sent = 0

    def __call__(self, name, payload=None, timeout=120):
        self.sent += 1
        request_id = f"q-{self.sent}"
        self.ctl.act(command(name, request_id, payload))
        reply = response(self.ctl, request_id, timeout=timeout)
        assert reply.get("success") is True, (name, reply)
        return reply["data"]


@pytest.fixture
def filtered_workers():
    if not os.access(FILTER, os.X_OK):
        pytest.fail(f"the system-call filter launcher is not built at {FILTER}")
    yield from started_workers(str(FILTER))


@pytest.mark.parametrize("name", list(FILTERS))
def test_every_cache_path_works_under_the_filter(name, sandbox, worker_env, controller,
                                                 filtered_workers, worker_binary):
    cache = sandbox.path / "cache"
    hub = cache / "hub"
    served = {"config.json": b'{"model_type": "served"}\n', "weights/w.bin": os.urandom(300_000)}
    hub_repo(hub, SERVED, SERVED_REV, served, owned=True)
    outside = sandbox.path / "outside.bin"
    outside.write_bytes(b"not a model file\n")
    planted = hub_repo(hub, "org/planted", SERVED_REV, {"config.json": b"{}\n"}, owned=True)
    (planted / "snapshots" / SERVED_REV / "escape.bin").symlink_to(outside)
    source = sandbox.path / "import-source"
    hub_repo(source / "hub", IMPORTED, IMPORTED_REV, {"model.safetensors": os.urandom(4096)},
             owned=False)
    manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    manifest.parent.mkdir(parents=True, exist_ok=True)
    manifest.write_text(json.dumps({
        "image": "x", "dataRoot": str(sandbox.path / "data"),
        "cacheDisks": [{"hostPath": str(cache)}],
        "peerServe": {"enabled": True, "maxSessions": 4, "aggregateMiBps": 0}}))
    model = Model(sandbox.path / "www", {"config.json": 242, "model.safetensors": 2 << 20})
    peer = Nginx(sandbox.path / "peer", sandbox.path / "www", "g1")
    try:
        port = free_port()
        ctl = controller([{"steps": [await_register(), ack(modelTransferToken=KEY)]}])
        w = filtered_workers(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                                  ZORV_MODEL_TRANSFER_PORT=str(port)),
                             args=(*FILTERS[name], "--", worker_binary, "run"))
        ask = Asker(ctl)

        # Start.
        ctl.wait_message("worker:register")
        w.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)

        # Peer files: served byte-exact; a link out of the repository is still refused.
        token = issue(grant(SOURCE, "dest-1", hf_repo=SERVED, revision=SERVED_REV), KEY)
        for rel, data in served.items():
            status, body = curl(port, f"/files/models/{folder_of(SERVED)}/{rel}", token)
            assert (status, body) == (200, data), rel
        planted_token = issue(grant(SOURCE, "dest-1", hf_repo="org/planted",
                                    revision=SERVED_REV), KEY)
        status, body = curl(port, f"/files/models/{folder_of('org/planted')}/escape.bin",
                            planted_token)
        assert status == 403 and b"not a model file" not in body, (status, body)

        # Status and inventory.
        primary = ask("cmd:refresh_cache_status")[0]
        assert (primary["exists"], primary["writable"]) == (True, True), primary
        models = ask("cmd:pull_inventory", {"kinds": ["models"]})["models"]["models"]
        assert SERVED in [m["hfRepo"] for m in models], models

        # Describe.
        described = ask("cmd:describe_model_files", {"hfRepo": SERVED, "revision": SERVED_REV})
        assert sorted(f["path"] for f in described["files"]) == sorted(served)
        assert {f["path"]: f["size"] for f in described["files"]} == \
            {rel: len(data) for rel, data in served.items()}

        # Stage.
        staged = ask("cmd:stage_resources",
                     stage_payload(model, model.plan((peer.url, "g1")), "op-1"))
        assert staged == {"staged": True}
        repo = hub / folder_of(REPO)
        assert_staged(repo, model)

        # Import probe.
        probed = ask("cmd:probe_model_folder", {"path": str(source)})
        assert (probed["kind"], probed["repoCount"]) == ("hub_cache", 1), probed

        # Delete.
        deleted = ask("cmd:delete_cached_model", {"repoId": REPO})
        assert deleted["path"] == str(repo), deleted
        assert not repo.exists()

        stop_cleanly(w)
        assert sum(FALLBACK_LINE in line for line in w.lines) == 1, \
            [line for line in w.lines if "openat2" in line]
        assert outside.read_bytes() == b"not a model file\n"
    finally:
        peer.stop()
