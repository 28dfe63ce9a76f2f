"""The model cache on a FUSE mount (bindfs), through the real binary. FUSE, like NFS, cannot say
"no replace" in a rename (renameat2 answers EINVAL), and the renames that take a repository out of
the hub and put a new copy in its place need it: a deletion, an eviction and a stage that replaces
an older revision still do their work there, and leave nothing behind."""
import json
import pathlib
import shutil
import subprocess

import pytest

from test_cache_crashes import FOLDER, Node, assert_nothing_left, delete, evict, hub_copy
from test_session import controller, worker_env  # noqa: F401
from test_staging import REPO, REVISION, Model, assert_staged, stop_cleanly

OLD_REVISION = "fedcba9876543210fedcba9876543210fedcba98"


@pytest.fixture
def fuse_node(sandbox, worker_env, controller, start_worker):  # noqa: F811
    """A node whose cache folder is a bindfs mirror of a folder of the test's own."""
    if shutil.which("bindfs") is None:
        pytest.fail("bindfs is missing: scripts/install-deps test installs it")
    disk = sandbox.path / "disk"
    cache = sandbox.path / "cache"
    disk.mkdir()
    cache.mkdir()
    mounted = subprocess.run(["bindfs", str(disk), str(cache)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.fail(f"bindfs {disk} {cache}: {mounted.stderr}")
    try:
        www = sandbox.path / "www"
        model = Model(www, {"config.json": 40, "w1.bin": 1 << 20})
        node = Node(sandbox, worker_env, controller, start_worker, advice=[{"hfRepo": REPO}])
        yield node, model, www
    finally:
        # The bindfs process ends with its mount.
        subprocess.run(["umount", "-l", str(cache)], capture_output=True)


def referenced_disk(sandbox, model, www):
    """A read-only cache disk beside the primary holding the model at REVISION."""
    root = sandbox.path / "referenced"
    snapshot = root / "hub" / FOLDER / "snapshots" / REVISION
    for rel in model.files:
        (snapshot / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(www / rel, snapshot / rel)
    (root / "hub" / FOLDER / "refs").mkdir()
    (root / "hub" / FOLDER / "refs" / "main").write_text(REVISION)
    manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    config = json.loads(manifest.read_text())
    config["cacheDisks"].append({"hostPath": str(root), "readOnly": True})
    manifest.write_text(json.dumps(config))


def older_revision(node):
    """An owned copy of the model at another revision, whose files are not the model's."""
    snapshot = node.repo / "snapshots" / OLD_REVISION
    snapshot.mkdir(parents=True)
    (snapshot / "w1.bin").write_bytes(b"old weights")
    (node.repo / "refs").mkdir()
    (node.repo / "refs" / "main").write_text(OLD_REVISION)
    pathlib.Path(str(node.repo) + ".zorv.lock").write_text(json.dumps(
        {"repo": REPO, "revision": OLD_REVISION, "node_id": "worker-test-1", "staged_at": 1,
         "source": "upstream", "by": "gpu-zorvane-worker"}))


@pytest.mark.parametrize("case", ["delete", "evict", "replace a revision"])
def test_removals_and_a_replacing_stage_work_on_a_fuse_cache(fuse_node, sandbox, case):
    node, model, www = fuse_node
    if case == "replace a revision":
        older_revision(node)
        referenced_disk(sandbox, model, www)
    else:
        hub_copy(node, model, www, days_old=10)
    node.start()
    if case == "delete":
        delete(node)
    elif case == "evict":
        reply = node.answer(evict(node))
        assert reply.get("data", {}).get("removed") == 1, reply
    else:
        reply = node.ask("cmd:stage_resources", {"model": model.ref(), "targetStorage": "primary",
                                                 "operationId": "op-replace"})
        assert reply.get("data") == {"staged": True}, reply
        assert_staged(node.repo, model)
        primary = [e["revision"] for e in node.listed() if e["disk"] == "primary"]
        assert primary == [REVISION]
        assert not (node.repo / "snapshots" / OLD_REVISION).exists()
    if case != "replace a revision":
        assert not node.listed()
        assert_nothing_left(node)
    # Nothing of the renames is left in the hub under a hidden name.
    hidden = [p.name for p in node.hub.iterdir() if p.name.startswith(".zorv-removing-")]
    assert hidden == [], hidden
    stop_cleanly(node.worker)
