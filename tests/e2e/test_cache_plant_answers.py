"""What an engine (root in its container, the cache mounted read-write) can make in the cache, and
what the worker's answers do with it, through the real binary: nothing planted at the write probe's
name makes the cache read as unwritable; answers that list what engines make are cut at a bound
and say how many there were, and the worker does not grow with them; a GGUF file whose name is not
UTF-8 is left out of the quant groups, so that every group's key names its files again."""
import json
import os
import pathlib
import stat
import sys

from test_cache_roots import ask, start, write_manifest
from test_session import controller, log_events, worker_env  # noqa: F401
from test_staging import stop_cleanly

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from endless_framing import PeakResident  # noqa: E402

MIB = 1 << 20
ENGINE_FOLDERS = 110_000
BOUND = 512
# The odd names engines can give folders, kept in every table below: each answers as it did.
ODD_NAMES = {
    b"models--odd--new\nline": "listed",
    b"models--odd--\x01\x1bctl": "listed",
    b"models--odd--" + b"x" * (255 - 13): "listed",
    b"models--odd--\xff": "not UTF-8",
}


def plant_odd(hub: pathlib.Path):
    """The odd folder names, and a device and a socket under repository names."""
    for name in ODD_NAMES:
        os.mkdir(os.path.join(bytes(hub), name))
    os.mknod(hub / "models--odd--device", 0o600 | stat.S_IFCHR, os.makedev(1, 5))
    os.mknod(hub / "models--odd--socket", 0o600 | stat.S_IFSOCK)


def test_nothing_planted_at_the_write_probe_name_makes_the_cache_unwritable(
        sandbox, worker_env, controller, start_worker):
    cache = sandbox.path / "cache"
    (cache / "hub").mkdir(parents=True)
    write_manifest(sandbox, cache)
    host = sandbox.path / "host"
    host.mkdir()
    (host / "keep").write_text("host file")
    probe = cache / ".zorv-write-probe"
    plants = {
        "folder": lambda: probe.mkdir(),
        "device": lambda: os.mknod(probe, 0o600 | stat.S_IFCHR, os.makedev(1, 5)),
        "link": lambda: probe.symlink_to(host / "keep"),
        "fifo": lambda: os.mkfifo(probe),
    }
    ctl, w = start(controller, start_worker, worker_env)
    for n, (what, plant) in enumerate(plants.items()):
        plant()
        before = os.lstat(probe)
        status = ask(ctl, "cmd:refresh_cache_status", f"st-{n}")
        assert status["data"][0]["writable"] is True, (what, status)
        ready = ask(ctl, "cmd:pull_inventory", f"p-{n}", {"kinds": ["cache"]})["data"]["cache"]
        assert ready["cacheReady"]["local_ok"] is True, (what, ready)
        assert ready["cacheReady"]["local_reason"] is None, (what, ready)
        after = os.lstat(probe)
        assert (after.st_mode, after.st_ino, after.st_rdev) == \
            (before.st_mode, before.st_ino, before.st_rdev), what
        # The probe left nothing of its own behind (the lock file is the worker's hold on the root).
        assert sorted(os.listdir(cache)) == \
            [".gpu-zorvane-worker.lock", ".zorv-write-probe", "hub"], what
        if what == "folder":
            probe.rmdir()
        else:
            probe.unlink()
    assert (host / "keep").read_text() == "host file"
    stop_cleanly(w)


def test_answers_listing_engine_folders_are_cut_and_counted(
        sandbox, worker_env, controller, start_worker):
    cache = sandbox.path / "cache"
    hub = cache / "hub"
    hub.mkdir(parents=True)
    write_manifest(sandbox, cache)
    plant_odd(hub)
    # The host module answers only beside Docker.
    docker = {"ZORV_ENGINE_RUNTIME": "docker"}
    ctl, w = start(controller, start_worker, worker_env, **docker)
    # The odd names answer as they always did: listed, escaped by JSON, unless not UTF-8.
    unowned = ask(ctl, "cmd:list_unowned_models", "u-0")["data"]
    listed = sorted(m["path"].rsplit("/", 1)[1] for m in unowned["models"])
    assert listed == sorted(n.decode() for n, v in ODD_NAMES.items() if v == "listed"), listed
    assert "truncated" not in unowned, unowned
    browsed = ask(ctl, "cmd:host_browse", "b-0", {"path": str(hub)})["data"]
    assert sorted(d["name"] for d in browsed["dirs"]) == sorted(
        n.decode("utf-8", "replace") for n in ODD_NAMES), browsed
    assert "truncated" not in browsed, browsed
    stop_cleanly(w)

    # What an engine makes in a few seconds; the worker that finds it starts afresh, so that its
    # growth below is the two answers' alone (not the hub watch's start over these folders).
    for i in range(ENGINE_FOLDERS):
        os.mkdir(hub / f"models--eng--m{i:06d}")
    every = ENGINE_FOLDERS + 3  # the odd folders with UTF-8 names count too
    # Under the sanitizer's allocator every freed block would stay resident (its quarantine): a
    # small one leaves the growth to what the worker holds.
    ctl, w = start(controller, start_worker, worker_env, **docker,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8")
    # Past the watch's bound of folders the hub is rescanned instead: either way its start is done.
    w.wait_for('primary model hub"', timeout=300)
    with PeakResident(w.proc.pid) as resident:
        unowned = ask(ctl, "cmd:list_unowned_models", "u-1", timeout=300)["data"]
        browsed = ask(ctl, "cmd:host_browse", "b-1", {"path": str(hub)}, timeout=300)["data"]
    assert resident.growth_kib < 64 << 10, resident.growth_kib
    assert len(json.dumps(unowned)) < 4 * MIB and len(json.dumps(browsed)) < 4 * MIB
    assert len(unowned["models"]) == BOUND
    assert (unowned["truncated"], unowned["totalModels"]) == (True, every)
    assert unowned["models"][0]["hfRepo"] == "eng/m000000"
    assert unowned["models"][-1]["hfRepo"] == f"eng/m{BOUND - 1:06d}"
    assert len(browsed["dirs"]) == BOUND
    assert (browsed["truncated"], browsed["totalDirs"]) == (True, every + 1)
    assert [d["name"] for d in browsed["dirs"][:2]] == ["models--eng--m000000",
                                                         "models--eng--m000001"]
    stop_cleanly(w)


GOOD = "model-Q4_K_M.gguf"


def test_a_gguf_name_that_is_not_utf8_is_left_out_of_the_groups_once(
        sandbox, worker_env, controller, start_worker):
    cache = sandbox.path / "cache"
    repo = cache / "hub" / "models--org--gguf"
    rev = "ef" * 20
    snapshot = repo / "snapshots" / rev
    snapshot.mkdir(parents=True)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text(rev)
    (cache / "hub" / "models--org--gguf.zorv.lock").write_text("{}")
    names = {GOOD.encode(): "grouped", b"new\nline-Q5_0.gguf": "grouped",
             b"ctl\x01-Q6_K.gguf": "grouped", b"y" * 245 + b"-Q8_0.gguf": "grouped",
             b"bad\xff-Q2_K.gguf": "left out"}
    for name in names:
        with open(os.path.join(bytes(snapshot), name), "wb") as f:
            f.write(b"w" * 16)
    os.mknod(snapshot / "dev-Q3_K.gguf", 0o600 | stat.S_IFCHR, os.makedev(1, 5))
    os.mknod(snapshot / "sock-Q3_K_S.gguf", 0o600 | stat.S_IFSOCK)
    write_manifest(sandbox, cache)
    ctl, w = start(controller, start_worker, worker_env)
    for n in range(2):
        assert ask(ctl, "cmd:refresh_cache_status", f"st-{n}").get("success") is True
    models = ask(ctl, "cmd:pull_inventory", "p-1", {"kinds": ["models"]})["data"]["models"]
    [entry] = models["models"]
    keys = entry["quants"]
    # A device or a socket named like a GGUF file is grouped, as before (at size 0).
    grouped = [n.decode() for n, v in names.items() if v == "grouped"]
    assert sorted(keys) == sorted(grouped + ["dev-Q3_K.gguf", "sock-Q3_K_S.gguf"]), keys
    # Every key the inventory gives for a file deletes it.
    for n, key in enumerate(grouped):
        reply = ask(ctl, "cmd:delete_cached_model_files", f"x-{n}",
                    {"repoId": "org/gguf", "groupKey": key})
        assert reply.get("success") is True, (key, reply)
        assert not os.path.lexists(os.path.join(bytes(snapshot), key.encode())), key
    assert os.path.exists(os.path.join(bytes(snapshot), b"bad\xff-Q2_K.gguf"))
    stop_cleanly(w)
    logged = [e["fields"] for e in log_events(w)
              if e["fields"].get("message") == "leaving a file out of the GGUF quant groups"]
    assert [f["path"] for f in logged] == [str(snapshot) + "/bad\ufffd-Q2_K.gguf"], logged
