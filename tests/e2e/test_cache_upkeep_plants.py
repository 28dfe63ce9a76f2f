"""The cache's own upkeep against what an engine plants: engines mount the cache read-write and
run as root, so they can put links and FIFOs anywhere in it. Through the real binary, one
controller command each: the weights marker, a group deletion and its ref repair, the inventory
and a model deletion never read, write or remove anything outside the cache, every command
answers (with an error where the plant leaves nothing it may do), and the cache's own files are
handled as before."""
import json
import os
import pathlib
import stat

import pytest

from test_session import ack, await_register, command, controller, worker_env  # noqa: F401
from test_staging import response, stop_cleanly

REPO = "org/model"
FOLDER = "models--org--model"
REV = "cd" * 20
OWN_GGUF = b"own weights"


def write_manifest(sandbox):
    cache = sandbox.path / "cache"
    (cache / "hub").mkdir(parents=True, exist_ok=True)
    path = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"image": "x", "dataRoot": str(sandbox.path / "data"),
                                "cacheDisks": [{"hostPath": str(cache)}]}))
    return cache


def make_repo(cache):
    """An owned model as staging leaves it: refs/main, one snapshot holding a config and a GGUF
    file that links into the repository's blobs, and the ownership marker beside it."""
    repo = cache / "hub" / FOLDER
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(REV)
    snapshot = repo / "snapshots" / REV
    snapshot.mkdir(parents=True)
    (snapshot / "config.json").write_text("{}")
    (repo / "blobs").mkdir()
    (repo / "blobs" / "b1").write_bytes(OWN_GGUF)
    (snapshot / "model-Q8_0.gguf").symlink_to("../../blobs/b1")
    (cache / "hub" / (FOLDER + ".zorv.lock")).write_text("{}")
    return repo


def make_host(sandbox):
    """A host folder outside the cache, as the planted links name it."""
    host = sandbox.path / "host"
    (host / "refs").mkdir(parents=True)
    (host / "refs" / "main").write_text("host ref")
    (host / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
    (host / "victim-Q4_K_M.gguf").write_bytes(b"host weights")
    victim = host / "hub" / "models--org--victim"
    (victim / "refs").mkdir(parents=True)
    (victim / "refs" / "main").write_text(REV)
    (victim / "snapshots" / REV).mkdir(parents=True)
    (victim / "snapshots" / REV / "w.bin").write_bytes(b"victim")
    (host / "hub" / "models--org--victim.zorv.lock").write_text("{}")
    return host


def tree_state(root):
    """Every entry below `root`: kind, link target or content, and mode."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath) / name
            st = p.lstat()
            if stat.S_ISLNK(st.st_mode):
                out[str(p)] = ("link", os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                out[str(p)] = ("file", p.read_bytes(), st.st_mode)
            else:
                out[str(p)] = ("other", st.st_mode)
    return out


@pytest.fixture
def cache_world(sandbox, worker_env, controller, start_worker):  # noqa: F811
    cache = write_manifest(sandbox)
    repo = make_repo(cache)
    host = make_host(sandbox)

    def start():
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                              ZORV_ENGINE_RUNTIME="process"))
        ctl.wait_message("worker:register")
        return ctl, w

    return cache, repo, host, start


def ask(ctl, name, request_id, payload, timeout=20):
    ctl.act(command(name, request_id, payload))
    return response(ctl, request_id, timeout=timeout)


@pytest.mark.parametrize("plant", ["link", "fifo"])
def test_the_weights_marker_is_never_written_through_a_planted_temporary_name(cache_world, plant):
    cache, repo, host, start = cache_world
    tmp = cache / "hub" / (FOLDER + ".zorv.manifest.ok.tmp")
    if plant == "link":
        tmp.symlink_to(host / "passwd")
    else:
        os.mkfifo(tmp)
    before = tree_state(host)
    ctl, w = start()
    # A FIFO opened for writing would block until a reader came: the answer must come promptly.
    reply = ask(ctl, "cmd:describe_model_files", "d-1", {"hfRepo": REPO, "revision": REV})
    assert "error" not in reply, reply
    files = {f["path"]: f["size"] for f in reply["data"]["files"]}
    assert files == {"config.json": 2, "model-Q8_0.gguf": len(OWN_GGUF)}
    marker = cache / "hub" / (FOLDER + ".zorv.manifest.ok")
    assert stat.S_ISREG(marker.lstat().st_mode)
    assert json.loads(marker.read_text())["manifest"] == reply["data"]
    assert tree_state(host) == before
    assert tmp.is_symlink() if plant == "link" else stat.S_ISFIFO(tmp.lstat().st_mode)
    stop_cleanly(w)


def test_a_linked_snapshot_folder_is_not_the_models_to_delete(cache_world):
    cache, repo, host, start = cache_world
    (repo / "snapshots" / "zz").symlink_to(host)
    before = tree_state(host)
    ctl, w = start()
    reply = ask(ctl, "cmd:delete_cached_model_files", "g-1",
                {"repoId": REPO, "groupKey": "victim-Q4_K_M.gguf"})
    assert "error" not in reply, reply
    assert reply["data"]["freedGb"] == 0
    assert tree_state(host) == before
    assert (repo / "snapshots" / REV / "model-Q8_0.gguf").read_bytes() == OWN_GGUF
    stop_cleanly(w)


def test_the_ref_repair_never_writes_through_a_linked_refs_folder(cache_world):
    cache, repo, host, start = cache_world
    for p in (repo / "refs").iterdir():
        p.unlink()
    (repo / "refs").rmdir()
    (repo / "refs").symlink_to(host / "refs")
    before = tree_state(host)
    ctl, w = start()
    # The group goes; the snapshot keeps its config, and the ref that should name it cannot be
    # written beneath a link.
    reply = ask(ctl, "cmd:delete_cached_model_files", "g-1",
                {"repoId": REPO, "groupKey": "model-Q8_0.gguf"})
    assert reply.get("error", "").startswith("cached_files_refs_repair_failed: "), reply
    assert tree_state(host) == before
    assert not os.path.lexists(repo / "snapshots" / REV / "model-Q8_0.gguf")
    assert (repo / "blobs" / "b1").read_bytes() == OWN_GGUF
    assert (repo / "snapshots" / REV / "config.json").exists()
    stop_cleanly(w)


def test_the_inventory_lists_no_file_outside_the_repository(cache_world):
    cache, repo, host, start = cache_world
    (repo / "snapshots" / REV / "sub").symlink_to(host)
    (repo / "snapshots" / REV / "abs-Q5_K.gguf").symlink_to(host / "victim-Q4_K_M.gguf")
    ctl, w = start()
    refreshed = ask(ctl, "cmd:refresh_cache_status", "r-1", {})
    assert "error" not in refreshed, refreshed
    reply = ask(ctl, "cmd:pull_inventory", "p-1", {"kinds": ["models"]})
    assert "error" not in reply, reply
    text = json.dumps(reply)
    assert "victim" not in text and "Q5_K" not in text, text
    entries = [e for e in json.loads(text)["data"]["models"]["models"] if e["hfRepo"] == REPO]
    assert len(entries) == 1, text
    selections = entries[0]["quantSelections"]
    assert [(s["files"], s["weightBytes"]) for s in selections] == \
        [(["model-Q8_0.gguf"], len(OWN_GGUF))]
    stop_cleanly(w)


def test_a_linked_hub_never_lets_a_deletion_remove_a_host_tree(cache_world):
    cache, repo, host, start = cache_world
    hub = cache / "hub"
    hub.rename(cache / "own-hub")
    hub.symlink_to(host / "hub")
    before = tree_state(host)
    ctl, w = start()
    reply = ask(ctl, "cmd:delete_cached_model", "x-1", {"repoId": "org/victim"})
    assert reply.get("error", "").startswith("cached_path_unavailable: "), reply
    assert tree_state(host) == before
    # Once the hub is the cache's own again, the owned model is deleted as before.
    hub.unlink()
    (cache / "own-hub").rename(hub)
    reply = ask(ctl, "cmd:delete_cached_model", "x-2", {"repoId": REPO})
    assert "error" not in reply, reply
    assert not os.path.lexists(repo)
    assert tree_state(host) == before
    stop_cleanly(w)
