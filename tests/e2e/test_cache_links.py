"""Snapshot links as tools and engines write them, through the real binary: links to the blobs
written as absolute paths (through the cache root's link, or through its real path) serve peers,
describe and list their quants like relative ones; and links made into mazes (chains whose every
target walks hundreds of folders down and back up) cost the status and a description little."""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

from conftest import free_port
from test_session import ack, await_register, command, controller, worker_env  # noqa: F401
from test_staging import response, stop_cleanly

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))

from grant_issuer import grant, issue  # noqa: E402

KEY = "mt-key"
SOURCE = "worker-test-1"  # the test controller's worker id
REV = "ab" * 20
CONFIG = b'{"model_type": "linked"}\n'
Q4 = os.urandom(3000)
Q8 = os.urandom(5000)


def write_manifest(sandbox, cache_root):
    path = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({
        "image": "x", "dataRoot": str(sandbox.path / "data"),
        "cacheDisks": [{"hostPath": str(cache_root)}],
        "peerServe": {"enabled": True, "maxSessions": 4, "aggregateMiBps": 0}}))


def make_repo(real_root, repo_id, link_base):
    """A repository whose snapshot links name their blobs as absolute paths below `link_base`
    (the repository's folder as one spelling of the cache root gives it)."""
    folder = "models--" + repo_id.replace("/", "--")
    repo = real_root / "hub" / folder
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(REV)
    snap = repo / "snapshots" / REV
    snap.mkdir(parents=True)
    (repo / "blobs").mkdir()
    for name, data in (("config.json", CONFIG), ("m-Q4_K_M.gguf", Q4), ("m-Q8_0.gguf", Q8)):
        blob = repo / "blobs" / f"b-{len(data)}"
        blob.write_bytes(data)
        (snap / name).symlink_to(link_base / "hub" / folder / "blobs" / blob.name)
    pathlib.Path(str(repo) + ".zorv.lock").write_text("{}")
    return folder


def curl(port, path, token):
    r = subprocess.run(["curl", "-q", "-sS", "-o", "-", "-w", "\n%{http_code}",
                        "-H", f"Authorization: Bearer {token}",
                        f"http://127.0.0.1:{port}{path}"], capture_output=True, timeout=60)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status), body


def ask(ctl, name, request_id, payload=None, timeout=60):
    ctl.act(command(name, request_id, payload))
    return response(ctl, request_id, timeout=timeout)


def test_absolute_snapshot_links_through_either_spelling_serve_describe_and_list_quants(
        sandbox, worker_env, controller, start_worker):  # noqa: F811
    real_root = sandbox.path / "disk" / "cache"
    real_root.mkdir(parents=True)
    # The operator's cache root is a link to the data disk.
    root = sandbox.path / "cache"
    root.symlink_to(real_root)
    spellings = {"org/via-link": root, "org/via-real": pathlib.Path(os.path.realpath(real_root))}
    folders = {repo_id: make_repo(real_root, repo_id, base) for repo_id, base in spellings.items()}
    # An absolute link to another repository's blob stays refused.
    (real_root / "hub" / folders["org/via-real"] / "snapshots" / REV / "other.bin").symlink_to(
        root / "hub" / folders["org/via-link"] / "blobs" / f"b-{len(CONFIG)}")
    write_manifest(sandbox, root)

    port = free_port()
    ctl = controller([{"steps": [await_register(), ack(modelTransferToken=KEY)]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                          ZORV_MODEL_TRANSFER_PORT=str(port), ZORV_ENGINE_RUNTIME="process"))
    ctl.wait_message("worker:register")
    w.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)

    for repo_id, folder in folders.items():
        token = issue(grant(SOURCE, "dest-1", hf_repo=repo_id, revision=REV), KEY)
        for name, data in (("config.json", CONFIG), ("m-Q8_0.gguf", Q8)):
            status, body = curl(port, f"/files/models/{folder}/{name}", token)
            assert (status, body) == (200, data), (repo_id, name, status)
    token = issue(grant(SOURCE, "dest-1", hf_repo="org/via-real", revision=REV), KEY)
    assert curl(port, f"/files/models/{folders['org/via-real']}/other.bin", token)[0] == 403

    described = ask(ctl, "cmd:describe_model_files", "d-link",
                    {"hfRepo": "org/via-link", "revision": REV})
    assert "error" not in described, described
    assert {f["path"]: f["size"] for f in described["data"]["files"]} == {
        "config.json": len(CONFIG), "m-Q4_K_M.gguf": len(Q4), "m-Q8_0.gguf": len(Q8)}
    refused = ask(ctl, "cmd:describe_model_files", "d-real",
                  {"hfRepo": "org/via-real", "revision": REV})
    assert refused.get("error") == 'model snapshot file "other.bin" resolves outside its repository'
    (real_root / "hub" / folders["org/via-real"] / "snapshots" / REV / "other.bin").unlink()
    described = ask(ctl, "cmd:describe_model_files", "d-real-2",
                    {"hfRepo": "org/via-real", "revision": REV})
    assert "error" not in described, described
    assert len(described["data"]["files"]) == 3

    status = ask(ctl, "cmd:refresh_cache_status", "s-1")
    assert status.get("success") is True, status
    inventory = ask(ctl, "cmd:pull_inventory", "inv-1", {"kinds": ["models"]})
    entries = {e["hfRepo"]: e for e in inventory["data"]["models"]["models"]}
    for repo_id in folders:
        assert entries[repo_id]["quants"] == ["m-Q4_K_M.gguf", "m-Q8_0.gguf"], entries[repo_id]
        weights = [g["weightBytes"] for g in entries[repo_id]["quantSelections"]]
        assert weights == [len(Q4), len(Q8)]
    stop_cleanly(w)


# Folders each maze link walks down and back up: its target is close to the 4 KiB a link holds.
MAZE_DEPTH = 800
MAZE_FILES = 20
MAZE_HOPS = 16


def make_maze_repo(root):
    """What an engine (root, the cache mounted read-write) can make in a second: 20 snapshot files,
    each the start of a chain of 16 links, every target walking 800 real folders down and back up
    before naming the next hop; the last hop names a blob. A plain file sits beside them."""
    folder = "models--org--maze"
    repo = root / "hub" / folder
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(REV)
    snap = repo / "snapshots" / REV
    snap.mkdir(parents=True)
    (repo / "blobs").mkdir()
    (repo / "blobs" / "b").write_bytes(b"x" * 100)
    (repo / "hops").mkdir()
    deep = repo / "deep"
    deep.mkdir()
    os.makedirs(os.path.join(deep, *(["d"] * MAZE_DEPTH)))
    detour = "d/" * MAZE_DEPTH + "../" * (MAZE_DEPTH + 1)
    for i in range(MAZE_FILES):
        for k in range(MAZE_HOPS - 1, -1, -1):
            nxt = f"hops/f{i:02}-{k + 1:02}" if k < MAZE_HOPS - 1 else "blobs/b"
            if k == 0:
                target = "../../deep/" + detour + nxt
                place = snap / f"f{i:02}.bin"
            else:
                target = "../deep/" + detour + nxt
                place = repo / "hops" / f"f{i:02}-{k:02}"
            assert len(target) < 4096
            place.symlink_to(target)
    (snap / "config.json").write_bytes(CONFIG)
    return folder


def timed(ctl, name, request_id, payload=None):
    started = time.monotonic()
    answer = ask(ctl, name, request_id, payload, timeout=180)
    return answer, time.monotonic() - started


@pytest.fixture
def maze_cache(sandbox):
    root = sandbox.path / "cache"
    root.mkdir()
    make_maze_repo(root)
    yield root
    # Deeper than a recursive removal in Python goes.
    subprocess.run(["rm", "-rf", str(root)], check=True)


def test_link_mazes_cost_the_status_and_a_description_little(
        sandbox, maze_cache, worker_env, controller, start_worker):  # noqa: F811
    make_repo(maze_cache, "org/plain", maze_cache)
    write_manifest(sandbox, maze_cache)
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_ENGINE_RUNTIME="process"))
    ctl.wait_message("worker:register")

    status, took = timed(ctl, "cmd:refresh_cache_status", "s-1")
    assert status.get("success") is True, status
    assert took < 5, f"the status took {took:.1f} s"
    described, took = timed(ctl, "cmd:describe_model_files", "d-maze",
                            {"hfRepo": "org/maze", "revision": REV})
    assert took < 5, f"the description took {took:.1f} s"
    assert described.get("error", "").startswith("resolve model snapshot file f00.bin: "), described
    # The plain repository beside it is described and listed as ever.
    described = ask(ctl, "cmd:describe_model_files", "d-plain",
                    {"hfRepo": "org/plain", "revision": REV})
    assert "error" not in described, described
    inventory = ask(ctl, "cmd:pull_inventory", "inv-1", {"kinds": ["models"]})
    entries = {e["hfRepo"]: e for e in inventory["data"]["models"]["models"]}
    assert entries["org/plain"]["quants"] == ["m-Q4_K_M.gguf", "m-Q8_0.gguf"]
    assert "quants" not in entries["org/maze"]
    stop_cleanly(w)
