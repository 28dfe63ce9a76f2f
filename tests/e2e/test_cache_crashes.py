"""Kills and full disks while the worker publishes, deletes or evicts a model, through the real
binary. After a restart the worker lists no model whose files are not all there, stages the model
again to a verified copy and deletes it, and leaves nothing of it in the hub. A download that fills
the disk ends the plan with the cache's own error, the source not blamed; a present copy is used
on a nearly full disk; a hard link an engine made at a partial file's name is never written
through."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from test_session import ack, await_register, command, controller, worker_env  # noqa: F401
from test_staging import (REPO, REVISION, Model, Nginx, assert_staged, file_sha256,
                          stage_payload, stop_cleanly, write_manifest)

TEXT = "worker:command_response"
FOLDER = "models--" + REPO.replace("/", "--")
DAY = 86400
PAUSED = "cache change paused for the test"


def many_files(big=4 << 20, parts=120):
    """A model with many small files, so that publishing and removing it take a while."""
    files = {f"part/f{i:03d}.json": 2048 + i for i in range(parts)}
    files["w1.bin"] = big
    return files


class Node:
    """One controller, and the worker that the test starts, kills and starts again against it."""

    def __init__(self, sandbox, worker_env, controller, start_worker, advice=None):  # noqa: F811
        self.repo = write_manifest(sandbox)
        self.hub = self.repo.parent
        self.ctl = controller([{"steps": [await_register(), ack()]}], eviction_advice=advice)
        self.env = dict(worker_env, ZORV_CONTROLLER_URLS=self.ctl.url,
                        ZORV_ENGINE_RUNTIME="process")
        self._start = start_worker
        self.worker = None
        self.conn = None
        self.asked = 0

    def start(self, **extra):
        seen = self.ctl.connections()
        self.worker = self._start(dict(self.env, **extra))
        self.ctl.wait(lambda evs: self.ctl.connections() > seen, timeout=60, what="a connection")
        self.conn = max(e["conn"] for e in self.ctl.events if e.get("event") == "connected")
        self.ctl.wait_message("worker:register", conn=self.conn, timeout=60)
        return self.worker

    def kill(self):
        self.worker.proc.send_signal(signal.SIGKILL)
        self.worker.proc.wait(30)

    def send(self, name, payload):
        self.asked += 1
        request_id = f"{name.split(':')[1]}-{self.asked}"
        self.ctl.act(command(name, request_id, payload))
        return request_id

    def answer(self, request_id, timeout=180):
        def find(evs):
            for m in self.ctl.messages(self.conn):
                if m["type"] == TEXT and m["payload"].get("requestId") == request_id:
                    return m["payload"]
            return None
        return self.ctl.wait(find, timeout, f"response {request_id}")

    def answered(self, request_id):
        return any(m["type"] == TEXT and m["payload"].get("requestId") == request_id
                   for m in self.ctl.messages(self.conn))

    def ask(self, name, payload, timeout=180):
        return self.answer(self.send(name, payload), timeout)

    def listed(self):
        """The model's entries in the inventory, refreshed from the disk first."""
        refreshed = self.ask("cmd:refresh_cache_status", {})
        assert "error" not in refreshed, refreshed
        reply = self.ask("cmd:pull_inventory", {"kinds": ["models"]})
        assert "error" not in reply, reply
        return [e for e in reply["data"]["models"]["models"] if e["hfRepo"] == REPO]


def assert_truthful(node, model):
    """A model the worker lists has every file in place, byte for byte."""
    if not node.listed():
        return
    snapshot = node.repo / "snapshots" / REVISION
    for rel, (_, digest) in model.files.items():
        assert (snapshot / rel).exists(), f"listed, but {rel} is missing"
        assert file_sha256(snapshot / rel) == digest, rel


def assert_nothing_left(node):
    """Nothing of the model stays in the hub, under its own name or a hidden one; a deletion
    leaves the weights verification marker for the next staging."""
    left = sorted(p.name for p in node.hub.iterdir()
                  if (p.name.startswith(FOLDER) and p.name != FOLDER + ".zorv.manifest.ok") or
                  p.name.startswith(".zorv-removing-"))
    assert left == [], left


def stage(node, model, peer):
    reply = node.ask("cmd:stage_resources",
                     stage_payload(model, model.plan((peer.url, "g1")), f"op-{node.asked}"))
    assert reply.get("data") == {"staged": True}, reply


def delete(node):
    reply = node.ask("cmd:delete_cached_model", {"repoId": REPO})
    assert "error" not in reply, reply


def restage_and_delete(node, model, peer):
    """What the worker owes after a crash: the truth, a verified copy, and a clean deletion."""
    assert_truthful(node, model)
    stage(node, model, peer)
    assert_staged(node.repo, model)
    delete(node)
    assert not node.listed()
    assert_nothing_left(node)


def hub_copy(node, model, www, days_old=None):
    """The model as a hub client lays it out (the snapshot's files linking into blobs/), owned by
    this worker; last used `days_old` days ago when given."""
    snapshot = node.repo / "snapshots" / REVISION
    for rel, (_, digest) in model.files.items():
        blob = node.repo / "blobs" / digest
        blob.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(www / rel, blob)
        link = snapshot / rel
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(os.path.relpath(blob, link.parent))
    (node.repo / "refs").mkdir(parents=True, exist_ok=True)
    (node.repo / "refs" / "main").write_text(REVISION)
    pathlib.Path(str(node.repo) + ".zorv.lock").write_text(json.dumps(
        {"repo": REPO, "revision": REVISION, "node_id": "worker-test-1", "staged_at": 1,
         "source": "upstream", "by": "gpu-zorvane-worker"}))
    if days_old:
        old = time.time() - days_old * DAY
        os.utime(node.repo, (old, old))


def evict(node):
    return node.send("cmd:evict_stale", {"modelsOlderThanDays": 1})


@pytest.fixture
def crash_node(sandbox, worker_env, controller, start_worker):  # noqa: F811
    www = sandbox.path / "www"
    model = Model(www, many_files())
    peer = Nginx(sandbox.path / "peer", www, "g1")
    node = Node(sandbox, worker_env, controller, start_worker, advice=[{"hfRepo": REPO}])
    try:
        yield node, model, peer, www
    finally:
        peer.stop()


# Each step of a publication and of a removal: the worker is killed there, then restarted.
@pytest.mark.parametrize("action,point", [
    ("stage", "publish-after-claim"),
    ("stage", "publish-after-snapshot-dir"),
    ("stage", "publish-after-first-file"),
    ("stage", "publish-before-ref"),
    ("stage", "publish-before-marker"),
    ("delete", "remove-after-rename"),
    ("evict", "remove-after-rename"),
])
def test_a_kill_at_each_step_leaves_a_model_that_is_staged_again_and_deleted(crash_node, action,
                                                                             point):
    node, model, peer, www = crash_node
    if action != "stage":
        hub_copy(node, model, www, days_old=10)
    node.start(ZORV_TEST_CACHE_PAUSE=point)
    if action == "stage":
        node.send("cmd:stage_resources",
                  stage_payload(model, model.plan((peer.url, "g1")), "op-paused"))
    elif action == "delete":
        node.send("cmd:delete_cached_model", {"repoId": REPO})
    else:
        evict(node)
    line = node.worker.wait_for(PAUSED, timeout=120)
    assert json.loads(line)["fields"]["point"] == point
    node.kill()
    if action != "stage":
        # Out of the hub in one step: no repository is left whose links outlive their blobs.
        assert not os.path.lexists(node.repo)
    node.start()
    restage_and_delete(node, model, peer)
    stop_cleanly(node.worker)


# ---- full disks ----

@pytest.fixture
def small_cache(sandbox):
    """The sandbox's cache folder on a tmpfs of this test's own; `remount` changes its limits."""
    cache = sandbox.path / "cache"
    cache.mkdir()
    mounted = []

    def mount(**options):
        opts = ",".join(f"{k}={v}" for k, v in options.items())
        verb = ["-o", "remount," + opts] if mounted else ["-t", "tmpfs", "-o", opts, "tmpfs"]
        r = subprocess.run(["mount", *verb, str(cache)], capture_output=True, text=True)
        if r.returncode != 0:
            pytest.fail(f"mount tmpfs: {r.stderr}")
        mounted.append(True)

    yield cache, mount
    if mounted:
        subprocess.run(["umount", "-l", str(cache)], capture_output=True)


def inodes_used(path):
    st = os.statvfs(path)
    return st.f_files - st.f_ffree


def fill(path, leave=0):
    """A file that takes all the free space of `path`'s file system but `leave` bytes."""
    st = os.statvfs(path)
    filler = path / "filler"
    with open(filler, "wb") as f:
        os.posix_fallocate(f.fileno(), 0, st.f_bavail * st.f_frsize - leave)
    return filler


def test_a_publication_out_of_inodes_is_finished_once_room_is_back(sandbox, worker_env,  # noqa: F811
                                                                  controller, start_worker,
                                                                  small_cache):
    cache, mount = small_cache
    mount(size="256m", nr_inodes=4096)
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 40, "w1.bin": 1 << 20, "w2.bin": 2 << 20})
    peer = Nginx(sandbox.path / "peer", www, "g1")
    try:
        node = Node(sandbox, worker_env, controller, start_worker)
        node.hub.mkdir()
        node.start()
        # Room for the claim, the per-file staging folders and files, and 3 inodes more: the
        # publication runs out of them after the repository's first folders.
        staging = 1 + 3 + len(model.files)
        mount(nr_inodes=inodes_used(cache) + staging + 3)
        reply = node.ask("cmd:stage_resources",
                         stage_payload(model, model.plan((peer.url, "g1")), "op-1"))
        assert "No space left on device" in reply.get("error", ""), reply
        assert (node.repo / "snapshots" / REVISION).is_dir()
        assert not (node.repo / "refs" / "main").exists()
        assert not pathlib.Path(str(node.repo) + ".zorv.lock").exists()
        assert not node.listed()

        mount(nr_inodes=4096)
        stage(node, model, peer)
        assert_staged(node.repo, model)
        delete(node)
        assert_nothing_left(node)
        stop_cleanly(node.worker)
    finally:
        peer.stop()


def test_a_present_copy_is_used_on_a_nearly_full_disk(sandbox, worker_env,  # noqa: F811
                                                     controller, start_worker, small_cache):
    cache, mount = small_cache
    mount(size="200m")
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 40, "w1.bin": 1 << 20})
    other = Model(sandbox.path / "www2", {"config.json": 41})
    peer = Nginx(sandbox.path / "peer", www, "g1")
    try:
        node = Node(sandbox, worker_env, controller, start_worker)
        node.start()
        stage(node, model, peer)
        fill(cache, leave=50 << 20)
        # Present and verified: nothing to write, so no room needed.
        stage(node, model, peer)
        assert_staged(node.repo, model)
        # One that is to be written is refused for want of room.
        shutil.rmtree(node.repo)
        reply = node.ask("cmd:stage_resources",
                         stage_payload(other, other.plan((peer.url, "g1")), "op-other"))
        assert reply.get("error") == (f'Models cache "{cache}" has no usable space. GPU Zorvane '
                                      "keeps 100 MiB free for the OS."), reply
        stop_cleanly(node.worker)
    finally:
        peer.stop()


def test_a_download_that_fills_the_disk_fails_naming_the_cache_not_the_source(
        sandbox, worker_env, controller, start_worker, small_cache):  # noqa: F811
    cache, mount = small_cache
    mount(size="200m")
    www = sandbox.path / "www"
    model = Model(www, {"w1.bin": 4096, "w2.bin": 48 << 20})
    slow = Nginx(sandbox.path / "slow", www, "g1", limit_rate="6m")
    second = Nginx(sandbox.path / "second", www, "g2")
    try:
        node = Node(sandbox, worker_env, controller, start_worker)
        node.start()
        plan = model.plan((slow.url, "g1"), (second.url, "g2"))
        request_id = node.send("cmd:stage_resources", stage_payload(model, plan, "op-1"))
        partial = node.hub / ".staging-tmp" / FOLDER / REVISION / "w2.bin"
        deadline = time.monotonic() + 60
        while not (partial.exists() and partial.stat().st_size > (4 << 20)):
            assert time.monotonic() < deadline, "the download did not start"
            time.sleep(0.05)
        # A margin for the download's own writes meanwhile: it fills that too, then fails.
        filler = fill(cache, leave=1 << 20)
        reply = node.answer(request_id)
        error = reply.get("error", "")
        assert error.startswith(f'Model "{REPO}" immutable source plan failed: write partial '
                                f"file: No space left on device ({partial}); the models cache "
                                f'"{cache}" has '), reply
        assert "this model still needs " in error and error.endswith(
            "; the partial files are kept to resume from"), error
        assert "all assigned sources failed" not in error
        assert second.log() == []  # the next source was never asked
        kept = partial.stat().st_size
        assert kept > 0

        filler.unlink()
        stage(node, model, slow)
        assert_staged(node.repo, model)
        resumed = [line for line in slow.log() if "/w2.bin" in line][-1]
        assert f"bytes={kept}-" in resumed, slow.log()
        stop_cleanly(node.worker)
    finally:
        slow.stop()
        second.stop()


def test_a_hard_link_at_a_partial_files_name_is_never_written_through(crash_node):
    node, model, peer, www = crash_node
    node.start()
    stage(node, model, peer)
    # Another model's staging: an engine (root, the cache mounted) hard-links the staged model's
    # file at the name where the download's partial file goes.
    other_repo = "e2e/other-model"
    other_www = www / "other"
    other = Model(other_www, {"config.json": 40, "w1.bin": 6 << 20})
    victim = node.repo / "snapshots" / REVISION / "w1.bin"
    before = file_sha256(victim)
    partial = node.hub / ".staging-tmp" / ("models--" + other_repo.replace("/", "--")) / REVISION
    partial.mkdir(parents=True)
    os.link(victim, partial / "w1.bin")
    ref = dict(other.ref(), hfRepo=other_repo)
    plan = {"files": [dict(f, sources=[{"kind": "peer", "baseUrl": peer.url + "other/",
                                        "grant": "g1", "source": "peer-0"}])
                      for f in other.plan((peer.url, "g1"))["files"]]}
    reply = node.ask("cmd:stage_resources", {"model": ref, "sourcePlan": plan,
                                             "targetStorage": "primary", "operationId": "op-o"})
    assert reply.get("data") == {"staged": True}, reply
    assert file_sha256(victim) == before
    assert victim.stat().st_nlink == 1
    staged = node.hub / ("models--" + other_repo.replace("/", "--")) / "snapshots" / REVISION
    assert file_sha256(staged / "w1.bin") == other.files["w1.bin"][1]
    stop_cleanly(node.worker)


# ---- what the worker finds of its own where a model was cut short ----

# The random part of a durable write's temporary name: 24 lower-case hexadecimal digits.
TEMP_HEX = "0123456789abcdef01234567"


@pytest.mark.parametrize("held", ["the revision", "nothing yet"])
def test_a_kill_inside_the_ref_write_lists_no_model_and_the_next_stage_finishes_it(crash_node,
                                                                                   held):
    """Killed just before refs/main goes in, with what a kill inside its durable write adds: the
    next ref's temporary in refs/ (written, or not yet) and the temporaries of the markers beside
    the repository. After a restart those are gone, the model is not listed, and the next stage
    writes its ref."""
    node, model, peer, _ = crash_node
    node.start(ZORV_TEST_CACHE_PAUSE="publish-before-ref")
    node.send("cmd:stage_resources", stage_payload(model, model.plan((peer.url, "g1")), "op-cut"))
    node.worker.wait_for(PAUSED, timeout=120)
    node.kill()
    ref_temp = node.repo / "refs" / f".main.{TEMP_HEX}.tmp"
    ref_temp.write_text(REVISION if held == "the revision" else "")
    assert sorted(p.name for p in (node.repo / "refs").iterdir()) == [ref_temp.name]
    leftovers = [ref_temp] + [node.hub / f".{FOLDER}{suffix}.{TEMP_HEX}.tmp"
                              for suffix in (".zorv.lock", ".zorv.manifest.ok")]
    for p in leftovers[1:]:
        p.write_text("{}")
    # Names of other shapes are not the worker's.
    kept = [node.hub / "notes.tmp", node.hub / f".{FOLDER}.zorv.lock.{TEMP_HEX[1:]}.tmp"]
    for p in kept:
        p.write_text("keep")

    node.start()
    left_at_start = [p for p in leftovers if p.exists()]
    assert not node.listed()
    stage(node, model, peer)
    assert_staged(node.repo, model)
    assert [e["revision"] for e in node.listed()] == [REVISION]
    assert left_at_start == []
    assert [p.read_text() for p in kept] == ["keep", "keep"]
    stop_cleanly(node.worker)


@pytest.mark.parametrize("damage", ["cut short by a byte", "grown by a byte"])
def test_a_published_file_of_the_wrong_size_is_fetched_again_by_the_next_stage(crash_node,
                                                                               damage):
    node, model, peer, _ = crash_node
    node.start()
    stage(node, model, peer)
    victim = node.repo / "snapshots" / REVISION / "w1.bin"
    if damage == "cut short by a byte":
        os.truncate(victim, victim.stat().st_size - 1)
    else:
        with open(victim, "ab") as f:
            f.write(b"x")
    asked = len(peer.log())
    stage(node, model, peer)
    assert_staged(node.repo, model)
    # Only the damaged file came again.
    again = peer.log()[asked:]
    assert again and all(line.endswith(" /w1.bin") for line in again), again
    assert [e["revision"] for e in node.listed()] == [REVISION]
    stop_cleanly(node.worker)
