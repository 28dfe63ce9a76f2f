"""Shapes an engine (root in its container, the cache mounted read-write) makes in the cache in a
second, through the real binary: a chain of folders far deeper than a path can name is deleted,
evicted and cleared from a staged file's place like any other tree; a snapshot folder of half a
million entries costs the worker little memory and is refused at once; odd names and kinds keep
their answers."""
import hashlib
import json
import os
import pathlib
import socket
import stat
import subprocess
import sys
import tempfile
import time

import pytest

from test_session import ack, await_register, command, controller, stop_cleanly, worker_env  # noqa: F401
from test_staging import REPO, REVISION, Model, Nginx, assert_staged, response, stage_payload

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from endless_framing import MIB, PeakResident  # noqa: E402

DEPTH = 5000
DAY = 86400
# No container engine: nothing here needs one, and engines other files start would hold the stage.
PROCESS_RUNTIME = {"ZORV_ENGINE_RUNTIME": "process"}


def folder_of(repo_id):
    return "models--" + repo_id.replace("/", "--")


def make_chain(top: pathlib.Path, levels=DEPTH, payload=MIB):
    """Nested folders made one level at a time from the folder above, as an engine's mkdir loop
    makes them (no path longer than a name); the deepest holds a file of `payload` bytes."""
    top.mkdir(parents=True, exist_ok=True)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            os.mkdir("d", dir_fd=fd)
            sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
        f = os.open("bottom.bin", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, os.urandom(payload))
        os.close(f)
    finally:
        os.close(fd)


def remove_leftovers(top: pathlib.Path):
    """What a failed removal left (GNU rm takes any depth; shutil.rmtree recurses per level)."""
    subprocess.run(["rm", "-rf", "--", str(top)], check=True, timeout=300)


def repo_with_chain(hub: pathlib.Path, repo_id: str, owned: bool, days_old=0):
    repo = hub / folder_of(repo_id)
    rev = hashlib.sha1(repo_id.encode()).hexdigest()
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(rev)
    snapshot = repo / "snapshots" / rev
    snapshot.mkdir(parents=True)
    (snapshot / "config.json").write_text("{}")
    make_chain(snapshot / "deep")
    if owned:
        pathlib.Path(str(repo) + ".zorv.lock").write_text(json.dumps(
            {"repo": repo_id, "revision": rev, "node_id": "worker-test-1", "staged_at": 1,
             "source": "hf", "by": "gpu-zorvane-worker"}))
    if days_old:
        old = time.time() - days_old * DAY
        os.utime(repo, (old, old))
    return repo


def write_manifest(sandbox, cache):
    path = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"image": "x", "dataRoot": str(sandbox.path / "data"),
                                "cacheDisks": [{"hostPath": str(cache)}]}))


def ask(ctl, name, request_id, payload=None, timeout=120):
    ctl.act(command(name, request_id, payload))
    return response(ctl, request_id, timeout=timeout)


def test_chains_deeper_than_a_path_are_deleted_evicted_and_cleared_from_a_staged_file(
        sandbox, worker_env, controller, start_worker):
    cache = sandbox.path / "cache"
    hub = cache / "hub"
    write_manifest(sandbox, cache)
    owned = repo_with_chain(hub, "org/deep-owned", owned=True)
    unowned = repo_with_chain(hub, "org/deep-unowned", owned=False)
    stale = repo_with_chain(hub, "org/deep-stale", owned=True, days_old=365)
    # Where the stage puts its partial file of config.json: a chain instead.
    staging = hub / ".staging-tmp" / folder_of(REPO) / REVISION
    make_chain(staging / "config.json")
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 242, "model.safetensors": 1 << 20})
    peer = Nginx(sandbox.path / "peer", www, "g1")
    try:
        ctl = controller([{"steps": [await_register(), ack()]}],
                         eviction_advice=[{"hfRepo": "org/deep-stale"}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, **PROCESS_RUNTIME))
        ctl.wait_message("worker:register")
        cases = [
            ("cmd:delete_cached_model", {"repoId": "org/deep-owned"}, owned,
             lambda data: data["path"] == str(owned)),
            ("cmd:delete_unowned_model", {"path": str(unowned)}, unowned,
             lambda data: data["path"] == str(unowned)),
            ("cmd:evict_stale", {"modelsOlderThanDays": 30}, stale,
             lambda data: data["removed"] == 1 and data["freedBytes"] > 0),
            ("cmd:stage_resources", stage_payload(model, model.plan((peer.url, "g1")), "op-1"),
             staging / "config.json", lambda data: data == {"staged": True}),
        ]
        failed = []
        for i, (name, payload, gone, check) in enumerate(cases):
            answer = ask(ctl, name, f"c-{i}", payload)
            if answer.get("success") is not True or not check(answer["data"]) or \
                    os.path.lexists(gone):
                failed.append((name, answer))
        assert not failed, "\n".join(f"{name}: {answer}" for name, answer in failed)
        assert_staged(hub / folder_of(REPO), model)
        stop_cleanly(w)
    finally:
        peer.stop()
        for top in (owned, unowned, stale, staging / "config.json"):
            remove_leftovers(top)


WIDE = "org/wide"
WIDE_REV = "ef" * 20
WIDE_ENTRIES = 500_000


def wide_repo(hub: pathlib.Path):
    """An unowned repository whose snapshot folder holds half a million empty files with names
    of 255 bytes, made as an engine's loop makes them."""
    repo = hub / folder_of(WIDE)
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(WIDE_REV)
    snapshot = repo / "snapshots" / WIDE_REV
    snapshot.mkdir(parents=True)
    fd = os.open(snapshot, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(WIDE_ENTRIES):
            name = f"{i:08d}".ljust(255, "x")
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
    return repo


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(pid, timeout=300):
    """Waits until what the worker does on its own after start (its inventory, its first storage
    report, the hub watch) is over: a second in which it used little CPU."""
    deadline = time.monotonic() + timeout
    last = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(1)
        now = cpu_seconds(pid)
        if now - last < 0.1:
            return
        last = now
    raise AssertionError(f"the worker was still busy after {timeout}s")


def test_a_snapshot_folder_of_half_a_million_entries_costs_little_and_is_refused_at_once(
        sandbox, worker_env, controller, start_worker):
    cache = sandbox.path / "cache"
    write_manifest(sandbox, cache)
    wide_repo(cache / "hub")
    ctl = controller([{"steps": [await_register(), ack()]}])
    # Freed memory is reused at once, as in a build without the address checker (whose quarantine
    # of freed blocks would count as growth).
    asan = ":".join(filter(None, [worker_env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ASAN_OPTIONS=asan,
                          **PROCESS_RUNTIME))
    ctl.wait_message("worker:register")
    settle(w.proc.pid)
    requests = [("cmd:refresh_cache_status", "status", None),
                ("cmd:describe_model_files", "describe", {"hfRepo": WIDE, "revision": WIDE_REV}),
                ("cmd:list_unowned_models", "audit", None)]
    with PeakResident(w.proc.pid) as resident:
        started = time.monotonic()
        for name, request_id, payload in requests:
            ctl.act(command(name, request_id, payload))
        described = response(ctl, "describe", timeout=300)
        describe_seconds = time.monotonic() - started
        answers = {request_id: response(ctl, request_id, timeout=300)
                   for _, request_id, _ in requests}
    assert described.get("error") == "model snapshot exceeds the limit of 100000 files", described
    assert describe_seconds < 2.0, describe_seconds
    assert answers["status"].get("success") is True, answers["status"]
    assert answers["audit"].get("success") is True, answers["audit"]
    assert [m["hfRepo"] for m in answers["audit"]["data"]["models"]] == [WIDE]
    assert resident.growth_kib < 64 << 10, resident.growth_kib
    stop_cleanly(w)


def plant_name(name):
    def plant(snapshot):
        (snapshot / os.fsdecode(name)).write_bytes(b"x")
    return plant


def plant_device(snapshot):
    os.mknod(snapshot / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))


def plant_socket(snapshot):
    # Bound where the path fits a socket address, then moved in.
    short = pathlib.Path(tempfile.mkdtemp(prefix="sock-", dir="/tmp"))
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(short / "s"))
    s.close()
    os.rename(short / "s", snapshot / "sock")
    short.rmdir()


LISTED = "listed"
ODD_ENTRIES = [
    ("a newline", plant_name(b"a\nb.bin"), LISTED),
    ("a byte that is no UTF-8", plant_name(b"\xff.bin"), "model snapshot path is not valid UTF-8"),
    ("control characters", plant_name(b"\x01\x1b[31m.bin"), LISTED),
    ("255 bytes", plant_name(b"n" * 255), LISTED),
    ("a device", plant_device, 'unsupported non-file model snapshot entry "null"'),
    ("a socket", plant_socket, 'unsupported non-file model snapshot entry "sock"'),
]


@pytest.mark.parametrize("plant,described", [(p, d) for _, p, d in ODD_ENTRIES],
                         ids=[i for i, _, _ in ODD_ENTRIES])
def test_odd_names_and_kinds_keep_their_answers(sandbox, worker_env, controller, start_worker,
                                                plant, described):
    cache = sandbox.path / "cache"
    write_manifest(sandbox, cache)
    repo = cache / "hub" / folder_of(WIDE)
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(WIDE_REV)
    snapshot = repo / "snapshots" / WIDE_REV
    snapshot.mkdir(parents=True)
    (snapshot / "config.json").write_text("{}")
    plant(snapshot)
    names = sorted(os.listdir(os.fsencode(snapshot)))
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, **PROCESS_RUNTIME))
    ctl.wait_message("worker:register")
    answer = ask(ctl, "cmd:describe_model_files", "describe", {"hfRepo": WIDE, "revision": WIDE_REV})
    if described == LISTED:
        assert answer.get("success") is True, answer
        assert [f["path"].encode() for f in answer["data"]["files"]] == names
    else:
        assert answer.get("error") == described, answer
    assert ask(ctl, "cmd:refresh_cache_status", "status").get("success") is True
    audit = ask(ctl, "cmd:list_unowned_models", "audit")
    assert [m["hfRepo"] for m in audit["data"]["models"]] == [WIDE], audit
    stop_cleanly(w)
