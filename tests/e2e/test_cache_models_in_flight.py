"""The worker's own models while it writes them, through the real binary. A model a stage holds is
never listed as unowned, deleted as unowned or evicted as stale, at each step of its publication
(the worker paused there) and in a plain race with its verification; the stage then ends with a
verified copy. A model a kill left between its ref and its ownership marker is the worker's: not
listed as unowned, and offered for eviction as owned. A cancelled stage's purge removes only what
that stage made, never the repository of another id whose folder begins with the same name, and
a stage linking a referenced copy never resets such a repository where its staging folder goes."""
import json
import os
import pathlib
import shutil
import time

import pytest

from test_cache_crashes import DAY, FOLDER, PAUSED, Node
from test_session import controller, worker_env  # noqa: F401
from test_staging import (REPO, REVISION, Model, Nginx, assert_staged, file_sha256,
                          stage_payload, stop_cleanly, two_files)

OLD_REVISION = "fedcba9876543210fedcba9876543210fedcba98"
# The repository id whose folder is the name of REPO's staging folder beside it.
NEIGHBOUR = REPO + ".staging-tmp"


def unowned(node):
    reply = node.ask("cmd:list_unowned_models", {})
    assert "error" not in reply, reply
    return reply["data"]["models"]


def evict_stale(node):
    reply = node.ask("cmd:evict_stale", {"modelsOlderThanDays": 30})
    assert "error" not in reply, reply
    return reply["data"]["removed"]


def offered(node):
    """The candidates of every eviction advice request so far."""
    return [c for e in node.ctl.events if e.get("event") == "eviction_advice"
            for c in e["request"]["candidates"]]


def plant_old_owned_copy(node, www, model):
    """REPO at OLD_REVISION, owned by this worker and last used 40 days ago: a model the next
    stage brings a new revision of."""
    snapshot = node.repo / "snapshots" / OLD_REVISION
    for rel in model.files:
        (snapshot / rel).parent.mkdir(parents=True, exist_ok=True)
        os.link(www / rel, snapshot / rel)  # never written: the stage brings a new revision
    (node.repo / "refs").mkdir(parents=True, exist_ok=True)
    (node.repo / "refs" / "main").write_text(OLD_REVISION)
    pathlib.Path(str(node.repo) + ".zorv.lock").write_text(json.dumps(
        {"repo": REPO, "revision": OLD_REVISION, "node_id": "worker-test-1", "staged_at": 1,
         "source": "upstream", "by": "gpu-zorvane-worker"}))
    age(node.repo, 40)


def age(path, days):
    old = time.time() - days * DAY
    os.utime(path, (old, old))


@pytest.fixture
def flight(sandbox, worker_env, controller, start_worker):  # noqa: F811
    """A node whose controller allows every eviction of REPO, and a peer serving the model;
    `make(big)` makes the model with a weights file of `big` bytes."""
    www = sandbox.path / "www"
    node = Node(sandbox, worker_env, controller, start_worker, advice=[{"hfRepo": REPO}])
    peers = []

    def make(big):
        model = Model(www, two_files(big))
        peers.append(Nginx(sandbox.path / f"peer{len(peers)}", www, "g1"))
        return model, peers[-1], www
    try:
        yield node, make
    finally:
        for peer in peers:
            peer.stop()


# Each step of a publication, the worker held there: a new model that has only the claim, and an
# owned model 40 days old getting a new revision (it writes no claim, so it never pauses there).
@pytest.mark.parametrize("fixture,point", [
    ("new", "publish-after-claim"),
    ("new", "publish-after-snapshot-dir"),
    ("new", "publish-after-first-file"),
    ("new", "publish-before-ref"),
    ("new", "publish-before-marker"),
    ("old", "publish-after-snapshot-dir"),
    ("old", "publish-after-first-file"),
    ("old", "publish-before-ref"),
    ("old", "publish-before-marker"),
])
def test_a_model_held_at_each_step_is_neither_unowned_nor_deleted_nor_evicted(flight, fixture,
                                                                              point):
    node, make = flight
    model, peer, www = make(1 << 20)
    if fixture == "old":
        plant_old_owned_copy(node, www, model)
    node.start(ZORV_TEST_CACHE_PAUSE=point)
    node.send("cmd:stage_resources", stage_payload(model, model.plan((peer.url, "g1")), "op-held"))
    line = node.worker.wait_for(PAUSED, timeout=120)
    assert json.loads(line)["fields"]["point"] == point
    before = sorted(p.name for p in node.hub.iterdir())

    assert unowned(node) == []
    refused = node.ask("cmd:delete_unowned_model", {"path": str(node.repo)})
    assert "error" in refused, refused
    assert evict_stale(node) == 0
    assert [c for c in offered(node) if c["hfRepo"] == REPO] == []
    assert sorted(p.name for p in node.hub.iterdir()) == before
    if fixture == "old":
        assert (node.repo / "refs" / "main").exists()
        for rel, (_, digest) in model.files.items():
            assert file_sha256(node.repo / "snapshots" / OLD_REVISION / rel) == digest
    node.kill()


def verifying(node, operation_id):
    """The stage re-hashes its staged copy now."""
    return any(m["type"] == "worker:activity" and m["payload"].get("operationId") == operation_id
               and (m["payload"].get("activity") or {}).get("detail") == "verifying weights"
               for m in node.ctl.messages(node.conn))


# No pause: the commands race the stage's verification of what it just published, then the stage
# ends with a verified, owned copy. A new model is audited and deleted as unowned; an owned model
# 40 days old getting a new revision is swept as stale.
@pytest.mark.parametrize("fixture", ["new", "old"])
def test_commands_racing_a_stage_leave_it_whole(flight, fixture):
    node, make = flight
    # Large enough that hashing it again takes a while on a loaded machine.
    model, peer, www = make(768 << 20)
    if fixture == "old":
        plant_old_owned_copy(node, www, model)
    node.start()
    stage_id = node.send("cmd:stage_resources",
                         stage_payload(model, model.plan((peer.url, "g1")), "op-race"))
    node.ctl.wait(lambda evs: verifying(node, "op-race"), timeout=180, what="the verification")
    if fixture == "new":
        audits = [node.send("cmd:list_unowned_models", {})]
        deletion = node.send("cmd:delete_unowned_model", {"path": str(node.repo)})
        audits.append(node.send("cmd:list_unowned_models", {}))
        assert all(node.answer(a)["data"]["models"] == [] for a in audits)
        assert "error" in node.answer(deletion), node.answer(deletion)
    else:
        sweep = node.send("cmd:evict_stale", {"modelsOlderThanDays": 30})
        assert node.answer(sweep)["data"]["removed"] == 0
    assert node.answer(stage_id).get("data") == {"staged": True}, node.answer(stage_id)
    assert_staged(node.repo, model)
    assert unowned(node) == []
    stop_cleanly(node.worker)


def test_a_model_killed_between_its_ref_and_its_marker_is_ours(flight):
    node, make = flight
    model, peer, _ = make(1 << 20)
    node.start(ZORV_TEST_CACHE_PAUSE="publish-before-marker")
    node.send("cmd:stage_resources", stage_payload(model, model.plan((peer.url, "g1")), "op-kill"))
    node.worker.wait_for(PAUSED, timeout=120)
    node.kill()
    assert (node.repo / "refs" / "main").read_text() == REVISION
    assert not pathlib.Path(str(node.repo) + ".zorv.lock").exists()
    node.start()
    age(node.repo, 40)

    assert unowned(node) == []
    assert evict_stale(node) == 1
    assert [(c["hfRepo"], c["owned"]) for c in offered(node)] == [(REPO, True)]
    assert not node.repo.exists()
    assert sorted(p.name for p in node.hub.iterdir() if p.name.startswith(FOLDER)) == []
    stop_cleanly(node.worker)


def test_a_cancelled_stage_purges_only_what_it_made(flight):
    node, make = flight
    model, peer, _ = make(8 << 20)
    node.start()
    neighbour = node.hub / ("models--" + NEIGHBOUR.replace("/", "--"))
    payload = stage_payload(model, model.plan((peer.url, "g1")), "op-neighbour")
    payload["model"]["hfRepo"] = NEIGHBOUR
    staged = node.ask("cmd:stage_resources", payload)
    assert staged.get("data") == {"staged": True}, staged

    # What REPO's own stagings leave beside it, and repositories whose folders merely begin with
    # its staging folder's name: True for what the purge removes.
    entries = {
        ".staging-tmp/" + FOLDER + "/" + OLD_REVISION: True,
        FOLDER + ".staging-tmp-" + REVISION: True,
        FOLDER + ".staging-tmpx": False,
        FOLDER + ".staging-tmp--sub": False,
        FOLDER + ".staging-tmp-1": False,
    }
    for name in entries:
        (node.hub / name / "snapshots").mkdir(parents=True, exist_ok=True)
        (node.hub / name / "snapshots" / "w.bin").write_bytes(b"w" * 4096)

    # The gate paused: the stage of REPO waits for its first byte until it is cancelled.
    pressure = node.ask("cmd:update_inference_pressure", {"active": True})
    assert "error" not in pressure, pressure
    stage_id = node.send("cmd:stage_resources",
                         stage_payload(model, model.plan((peer.url, "g1")), "op-cancelled"))
    node.ctl.wait(lambda evs: any(
        m["type"] == "worker:activity" and m["payload"].get("operationId") == "op-cancelled"
        for m in node.ctl.messages(node.conn)), timeout=60, what="the stage under way")
    cancelled = node.ask("cmd:cancel_stage_resources",
                         {"operationId": "op-cancelled", "targetStorage": "primary",
                          "purge": True, "repoId": REPO})
    assert cancelled.get("data", {}).get("cleanup") == "purged", cancelled
    assert "error" in node.answer(stage_id)

    for name, removed in entries.items():
        assert (node.hub / name).exists() != removed, name
    assert (neighbour / "refs" / "main").read_text() == REVISION
    for rel, (_, digest) in model.files.items():
        assert file_sha256(neighbour / "snapshots" / REVISION / rel) == digest, rel
    assert json.loads(pathlib.Path(str(neighbour) + ".zorv.lock").read_text())["repo"] == NEIGHBOUR
    assert [m["hfRepo"] for m in unowned(node)] == [
        REPO + ".staging-tmp/sub", REPO + ".staging-tmp-1", REPO + ".staging-tmpx"]
    node.ask("cmd:update_inference_pressure", {"active": False})
    stop_cleanly(node.worker)


def stage_neighbour(node, model, peer):
    """NEIGHBOUR staged, verified and owned: the folder of REPO's staging by link."""
    payload = stage_payload(model, model.plan((peer.url, "g1")), "op-neighbour")
    payload["model"]["hfRepo"] = NEIGHBOUR
    staged = node.ask("cmd:stage_resources", payload)
    assert staged.get("data") == {"staged": True}, staged


def plant_stray_neighbour(node, model, peer):
    """What a failed link left at the staging folder's name: no marker, no claim, held by none."""
    (node.hub / (FOLDER + ".staging-tmp") / "snapshots").mkdir(parents=True)
    (node.hub / (FOLDER + ".staging-tmp") / "snapshots" / "w.bin").write_bytes(b"w" * 4096)


# REPO staged by linking a read-only referenced cache, while the name of its staging folder is the
# folder of NEIGHBOUR. One the worker staged is left whole and the stage says why; a stray folder
# there is the worker's to reset, and the stage goes on.
@pytest.mark.parametrize("neighbour", [stage_neighbour, plant_stray_neighbour],
                         ids=["ours", "stray"])
def test_a_link_stage_never_resets_a_repository_at_its_staging_folder(flight, sandbox, neighbour):
    node, make = flight
    model, peer, www = make(1 << 20)
    referenced = sandbox.path / "ref" / "hub" / FOLDER
    for rel in model.files:
        (referenced / "snapshots" / REVISION / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(www / rel, referenced / "snapshots" / REVISION / rel)
    (referenced / "refs").mkdir()
    (referenced / "refs" / "main").write_text(REVISION)
    manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    cache = json.loads(manifest.read_text())
    cache["cacheDisks"].append({"hostPath": str(sandbox.path / "ref"), "readOnly": True})
    manifest.write_text(json.dumps(cache))
    node.start()
    neighbour(node, model, peer)
    folder = node.hub / (FOLDER + ".staging-tmp")

    staged = node.ask("cmd:stage_resources",
                      stage_payload(model, model.plan((peer.url, "g1")), "op-link"))
    if neighbour is plant_stray_neighbour:
        assert staged.get("data") == {"staged": True}, staged
        assert_staged(node.repo, model)
        for rel in model.files:  # linked, not fetched
            assert os.path.samefile(node.repo / "snapshots" / REVISION / rel,
                                    referenced / "snapshots" / REVISION / rel)
        assert not folder.exists()
    else:
        assert staged.get("error", "").endswith(
            f'the staging folder of "{REPO}" is the folder of the repository "{NEIGHBOUR}", '
            "which is owned or in use and is kept"), staged
        assert not node.repo.exists()
        assert (folder / "refs" / "main").read_text() == REVISION
        for rel, (_, digest) in model.files.items():
            assert file_sha256(folder / "snapshots" / REVISION / rel) == digest, rel
        owner = json.loads(pathlib.Path(str(folder) + ".zorv.lock").read_text())
        assert owner["repo"] == NEIGHBOUR
        assert unowned(node) == []
    stop_cleanly(node.worker)
