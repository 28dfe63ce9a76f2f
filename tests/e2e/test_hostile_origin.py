"""A hostile origin against the real binary: a compromised NFS server (tests/support/
hostile_nfs_server.py) that names one entry twice, a link and then a directory, so that writing
one path through the other would leave the cache; a mounted-path origin that changes its tree
between interrupted stages; a referenced cache holding a link out of the cache; and an NFS server
that lists without end. Whatever they do, nothing outside the cache root changes, nothing under
it resolves outside it, and the stage answers with an error naming the origin's path."""
import json
import os
import pathlib
import subprocess
import threading
import time

import pytest

from test_session import ack, await_register, command, controller, worker_env  # noqa: F401
from test_staging import response, stop_cleanly

REPO = "e2e/evil"
FOLDER = "models--e2e--evil"
REV = "ab" * 20
SUPPORT = pathlib.Path(__file__).resolve().parent.parent / "support"


class HostileNfs:
    def __init__(self, tree, **config):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(SUPPORT / "hostile_nfs_server.py"),
             json.dumps(dict(config, tree=tree))],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("port "), line
        self.port = int(line.split()[1])

    def origin(self):
        return {"kind": "nfs", "host": "127.0.0.1", "export": "/fake", "nfsPort": self.port,
                "mountPort": self.port}

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)


def nfs_repo(snapshot, extra=()):
    """The hub of an origin holding REPO: refs/main and the snapshot's entries, plus `extra`
    entries at the repository's root."""
    return [["hub", "dir", [[FOLDER, "dir", [
        ["refs", "dir", [["main", "file", REV]]],
        ["snapshots", "dir", [[REV, "dir", snapshot]]],
        *extra]]]]]


# In one directory: L, a link to the repository's root, then L again as a directory whose `up`
# is a link three levels up and again a directory with a link `victim`. Written through each
# other, the links would delete the marker beside the cache root and plant a link there.
LINK_THEN_DIRECTORY = [
    ["config.json", "file", "{}"],
    ["L", "link", "../.."],
    ["L", "dir", [["up", "link", "../../.."],
                  ["up", "dir", [["victim", "link", "../../../.."]]]]],
]


def write_manifest(sandbox, origin=None, referenced=None):
    cache = sandbox.path / "cache"
    cache.mkdir(exist_ok=True)
    disks = [{"hostPath": str(cache)}]
    if referenced:
        disks.append({"hostPath": str(referenced), "readOnly": True})
    manifest = {"image": "x", "dataRoot": str(sandbox.path / "data"), "cacheDisks": disks}
    if origin:
        manifest["sharedOrigin"] = origin
    path = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(manifest))
    return cache


def make_marker(sandbox):
    marker = sandbox.path / "victim"
    marker.mkdir()
    (marker / "keep").write_text("keep")
    return marker


def assert_marker_intact(marker):
    assert marker.is_dir() and not marker.is_symlink(), marker
    assert sorted(p.name for p in marker.iterdir()) == ["keep"]
    assert (marker / "keep").read_text() == "keep"


def assert_confined(cache):
    """`find -L`: every entry under the cache root resolves below it."""
    root = os.path.realpath(cache)
    outside = []
    for dirpath, dirnames, filenames in os.walk(cache):
        for name in dirnames + filenames:
            real = os.path.realpath(os.path.join(dirpath, name))
            if real != root and not real.startswith(root + os.sep):
                outside.append((os.path.join(dirpath, name), real))
    assert not outside, outside


def stage_payload(operation_id, cap=None):
    p = {"model": {"hfRepo": REPO, "source": "hf", "downloadable": False, "revision": REV},
         "targetStorage": "primary", "operationId": operation_id}
    if cap:
        p["maxBytesPerSecond"] = cap
    return p


def start_session(controller, start_worker, worker_env, connections=1):  # noqa: F811
    ctl = controller([{"steps": [await_register(), ack()]}] * connections)
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")
    return ctl, w


@pytest.mark.parametrize("where, tree, says", [
    ("snapshot", nfs_repo(LINK_THEN_DIRECTORY),
     f'nfs://127.0.0.1/fake: hub/{FOLDER}/snapshots/{REV}: the listing names "L" twice'),
    # Outside the snapshot: the first listing passes, the whole-repository fetch must refuse.
    ("repository", nfs_repo([["config.json", "file", "{}"]],
                            [["blobs", "dir", [["x", "dir", LINK_THEN_DIRECTORY[1:]]]]]),
     f'nfs://127.0.0.1/fake: hub/{FOLDER}/blobs/x: the listing names "L" twice'),
    # A link refused by the first listing says so in the command's answer, not only in a log line.
    ("absolute link", nfs_repo([["config.json", "file", "{}"], ["abs", "link", "/etc/passwd"]]),
     f"absolute symlink target refused (symbolic link hub/{FOLDER}/snapshots/{REV}/abs)"),
])
def test_an_nfs_origin_naming_a_link_and_a_directory_alike_is_refused(
        sandbox, worker_env, controller, start_worker, where, tree, says):  # noqa: F811
    server = HostileNfs(tree)
    try:
        cache = write_manifest(sandbox, server.origin())
        marker = make_marker(sandbox)
        ctl, w = start_session(controller, start_worker, worker_env)
        ctl.act(command("cmd:stage_resources", "s-1", stage_payload("op-1")))
        answer = response(ctl, "s-1")
        assert says in answer.get("error", ""), answer
        assert_marker_intact(marker)
        assert_confined(cache)
        assert not (cache / "hub" / FOLDER).exists()
        stop_cleanly(w)
    finally:
        server.stop()


def test_a_referenced_cache_link_out_of_the_cache_is_refused(sandbox, worker_env, controller,
                                                              start_worker):  # noqa: F811
    referenced = sandbox.path / "ref"
    repo = referenced / "hub" / FOLDER
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(REV)
    snap = repo / "snapshots" / REV
    snap.mkdir(parents=True)
    (snap / "config.json").write_text("{}")
    (snap / "escape").symlink_to("../../../../../victim")
    cache = write_manifest(sandbox, referenced=referenced)
    marker = make_marker(sandbox)
    ctl, w = start_session(controller, start_worker, worker_env)
    ctl.act(command("cmd:stage_resources", "s-1", stage_payload("op-1")))
    answer = response(ctl, "s-1")
    assert answer.get("error", "").endswith(
        f"refusing symbolic link {snap / 'escape'} -> ../../../../../victim: "
        "target leaves the repository"), answer
    assert_marker_intact(marker)
    assert_confined(cache)
    stop_cleanly(w)


def test_a_path_origin_changing_between_interrupted_stages_writes_nothing_outside(
        sandbox, worker_env, controller, start_worker):  # noqa: F811
    """Each round is cancelled while its big file crawls (1 MiB/s), after the walk made the links;
    then the origin changes what a name is, and the next round resumes the staging directory."""
    origin = sandbox.path / "origin"
    repo = origin / "hub" / FOLDER
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(REV)
    snap = repo / "snapshots" / REV
    snap.mkdir(parents=True)
    (snap / "config.json").write_text("{}")
    big = snap / "big.bin"
    big.write_bytes(b"b" * (64 << 20))
    cache = write_manifest(sandbox, {"kind": "path", "hostPath": str(origin)})
    marker = make_marker(sandbox)
    staging = cache / "hub" / f"{FOLDER}.staging-tmp-{REV}"
    ctl, w = start_session(controller, start_worker, worker_env)

    def interrupted_round(n, ready):
        ctl.act(command("cmd:stage_resources", f"s-{n}",
                        stage_payload(f"op-{n}", cap=1 << 20)))
        ctl.wait(lambda evs: ready(), timeout=60, what=f"round {n} under way")
        ctl.act(command("cmd:cancel_stage_resources", f"c-{n}",
                        {"operationId": f"op-{n}", "targetStorage": "primary"}))
        assert response(ctl, f"s-{n}")["error"] == "Model transfer cancelled by the operator"

    # Round 1: L is a link to the repository's root.
    (snap / "L").symlink_to("../..")
    interrupted_round(1, lambda: os.path.lexists(staging / "snapshots" / REV / "L"))
    # Round 2: L is a directory whose `up` climbs three levels.
    (snap / "L").unlink()
    (snap / "L").mkdir()
    (snap / "L" / "up").symlink_to("../../..")
    interrupted_round(2, lambda: os.path.lexists(staging / "snapshots" / REV / "L" / "up"))
    # Round 3: `up` is a directory holding `victim/planted`; the big file is gone: it completes.
    (snap / "L" / "up").unlink()
    (snap / "L" / "up" / "victim").mkdir(parents=True)
    (snap / "L" / "up" / "victim" / "planted").write_text("planted")
    big.unlink()
    ctl.act(command("cmd:stage_resources", "s-3", stage_payload("op-3")))
    answer = response(ctl, "s-3")
    assert_marker_intact(marker)
    assert_confined(cache)
    # The origin's last tree is a sound one: it is staged as it is, inside the repository.
    assert answer.get("data") == {"staged": True}, answer
    published = cache / "hub" / FOLDER / "snapshots" / REV
    assert (published / "L" / "up" / "victim" / "planted").read_text() == "planted"
    assert not any(p.is_symlink() for p in (cache / "hub" / FOLDER).rglob("*"))
    stop_cleanly(w)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# What the worker may grow by while an origin lists without end: the walk's bounds (200,000
# entries, 32 MiB of names per directory) hold about 40 MB; the rest is the sanitizers' margin.
RESIDENT_GROWTH_BOUND_KIB = 256 << 10


def test_an_endless_nfs_listing_ends_in_an_error_within_bounded_memory(
        sandbox, worker_env, controller, start_worker):  # noqa: F811
    server = HostileNfs(nfs_repo([["config.json", "file", "{}"],
                                  ["more", "endless", {"page": 1000}]]))
    try:
        write_manifest(sandbox, server.origin())
        ctl, w = start_session(controller, start_worker, worker_env)
        # The registration goes out before the modules start: their start is not the listing's.
        ctl.act(command("cmd:host_status", "hs-1"))
        response(ctl, "hs-1")
        baseline = resident_kib(w.proc.pid)
        peak = [baseline]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], resident_kib(w.proc.pid))
                time.sleep(0.1)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            ctl.act(command("cmd:stage_resources", "s-1", stage_payload("op-1")))
            # The whole listing is bounded by a 120 s deadline; the entry cap ends it sooner.
            answer = response(ctl, "s-1", timeout=150)
        finally:
            done.set()
            sampler.join()
        assert "error" in answer, answer
        assert (f"nfs origin nfs://127.0.0.1/fake: listing of hub/{FOLDER}/snapshots/{REV}/more "
                "stopped: more than 100000 entries in one directory") in answer["error"], answer
        assert peak[0] - baseline < RESIDENT_GROWTH_BOUND_KIB, (baseline, peak[0])
        stop_cleanly(w)
    finally:
        server.stop()
