"""Probe, import, cancel and clean up model folders through the real binary, as the controller sees
it: the replies, the activity messages and the models event; two requests for one operation; a
cancel in the middle of a large copy and its resumption; a source that changed; a move killed
between its rename and its publication; clean-ups that must refuse; and the end of a session while
an import runs."""
import hashlib
import json
import os
import pathlib
import signal
import subprocess

import pytest

from test_model_import import REV1, REV2, hub_repo, probe, responses, sized
from test_session import (ack, await_register, close, command, controller, messages_of,  # noqa: F401
                          stop_cleanly, wait_count, worker_env)

BIG = 4 << 30
ZEROS_4G_SHA256 = "8479e43911dc45e89f934fe48d01297e16f51d17aa561d4d1c216b1ae0fcddca"
TIMEOUT = 180


def session(n=1):
    return [{"steps": [await_register(), ack()]} for _ in range(n)]


def send(ctl, type_, request_id, payload):
    ctl.act(command(type_, request_id, payload))


def answer(ctl, request_id, timeout=TIMEOUT):
    ctl.wait(lambda evs: request_id in responses(ctl), timeout, f"response {request_id}")
    return responses(ctl)[request_id]


def import_payload(probed, operation_id, mode, units=None, **extra):
    payload = {"operationId": operation_id, "path": probed["canonicalPath"], "mode": mode,
               "expected": probed, "selectedUnitIds": units or [u["id"] for u in probed["units"]]}
    payload.update(extra)
    return payload


def of_type(ctl, type_):
    return [m for m in ctl.messages() if m["type"] == type_]


def activities(ctl, operation_id):
    return [m["payload"] for m in of_type(ctl, "worker:activity")
            if m["payload"].get("operationId") == operation_id]


@pytest.fixture
def start_node(sandbox, worker_env, controller, start_worker):
    """Starts a worker whose primary cache is <sandbox>/cache against a new controller."""
    cache = sandbox.path / "cache"
    (cache / "hub").mkdir(parents=True, exist_ok=True)

    def start(sessions=1, ctl=None, **env):
        ctl = ctl or controller(session(sessions))
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                              ZORV_CACHE_HOST_PATH=str(cache), **env))
        return ctl, w

    return start, cache


def two_repositories(root):
    hub_repo(root / "hub", "org/alpha", REV1, {"model.safetensors": 4000, "config.json": 30})
    hub_repo(root / "hub", "org/beta", REV2, {"model.safetensors": 3000, "config.json": 20})
    return root


def test_import_by_copy_link_and_move(sandbox, start_node):
    start, cache = start_node
    ctl, w = start()
    ctl.wait_message("worker:register")
    for mode in ("copy", "link", "move"):
        source = sandbox.path / f"hf-{mode}"
        repos = [(f"org/{mode}-alpha", REV1, 4030), (f"org/{mode}-beta", REV2, 3020)]
        for repo, rev, size in repos:
            hub_repo(source / "hub", repo, rev, {"model.safetensors": size - 30, "config.json": 30})
        probed = probe(ctl, f"probe-{mode}", {"path": str(source)})["data"]
        events_before = len(of_type(ctl, "worker:models_event"))
        send(ctl, "cmd:import_model_folder", f"import-{mode}",
             import_payload(probed, f"op-{mode}", mode))
        reply = answer(ctl, f"import-{mode}")
        assert reply["success"] is True, reply
        assert list(reply["data"]) == ["operationId", "status", "published", "failed", "summary"]
        assert reply["data"]["operationId"] == f"op-{mode}"
        assert reply["data"]["status"] == "completed"
        # A move publishes the whole folder (its ref included), the others the selected files.
        assert reply["data"]["published"] == [
            {"hfRepo": repo, "revision": rev,
             "sizeBytes": size + (len(rev) if mode == "move" else 0), "outcome": "published"}
            for repo, rev, size in repos]
        assert reply["data"]["failed"] == []
        # The operation's activity messages end with a cleared activity.
        seen = activities(ctl, f"op-{mode}")
        assert seen and seen[-1]["activity"] is None
        assert all(a["activity"] is not None for a in seen[:-1])

        def imported_events():
            return [m for m in of_type(ctl, "worker:models_event")[events_before:]
                    if m["payload"]["reason"] == "imported"]
        ctl.wait(lambda evs: imported_events(), 30, "models event")
        assert len(imported_events()) == 1
        for repo, _, _ in repos:
            folder = "models--" + repo.replace("/", "--")
            assert (cache / "hub" / folder / "refs" / "main").exists()
            assert (cache / "hub" / (folder + ".zorv.lock")).exists()
            assert (source / "hub" / folder).exists() == (mode != "move")
    stop_cleanly(w)


def big_gguf_source(root):
    """A GGUF repository whose Q4_K_M file is 4 GiB of zeros (a sparse file, blob named by its
    digest so a partial copy can resume) and whose Q8_0 file is small."""
    repo = root / "hub" / "models--org--big"
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(REV1)
    blobs = repo / "blobs"
    sized(blobs / ZEROS_4G_SHA256, BIG)
    small = b"q8" * 100
    (blobs / hashlib.sha256(small).hexdigest()).write_bytes(small)
    snap = repo / "snapshots" / REV1
    snap.mkdir(parents=True)
    os.symlink(f"../../blobs/{ZEROS_4G_SHA256}", snap / "big-Q4_K_M.gguf")
    os.symlink(f"../../blobs/{hashlib.sha256(small).hexdigest()}", snap / "big-Q8_0.gguf")
    return root


def test_one_operation_per_request_cancel_and_resume(sandbox, start_node):
    start, cache = start_node
    ctl, w = start()
    ctl.wait_message("worker:register")
    source = big_gguf_source(sandbox.path / "hf-big")
    probed = probe(ctl, "probe", {"path": str(source)})["data"]
    units = [u["id"] for u in probed["units"]]
    assert len(units) == 2
    request = import_payload(probed, "op-big", "copy", units)
    send(ctl, "cmd:import_model_folder", "i-1", request)
    send(ctl, "cmd:import_model_folder", "i-2", request)
    # The copy has begun: its first progress message.
    ctl.wait(lambda evs: any((a["activity"] or {}).get("transferredBytes", 0) > 0
                             for a in activities(ctl, "op-big")), TIMEOUT, "copy progress")
    send(ctl, "cmd:import_model_folder", "i-3",
         import_payload(probed, "op-big", "copy", list(reversed(units))))
    assert answer(ctl, "i-3")["error"] == ("model import operation op-big is already running "
                                           "with a different plan")
    send(ctl, "cmd:import_model_folder", "i-4", import_payload(probed, "op-other", "copy", units))
    assert answer(ctl, "i-4")["error"] == ("model import operation op-big is already active on "
                                           "this node")
    send(ctl, "cmd:cancel_model_import", "c-1", {"operationId": "op-big"})
    stopped = answer(ctl, "c-1")
    assert stopped["data"] == {"operationId": "op-big", "stopped": True}
    # Both requests of the one operation were answered the same way.
    first, second = answer(ctl, "i-1"), answer(ctl, "i-2")
    assert first["error"] == "Model folder import cancelled by the operator"
    assert {k: v for k, v in first.items() if k != "requestId"} == \
        {k: v for k, v in second.items() if k != "requestId"}
    # An unknown operation is not stopped.
    send(ctl, "cmd:cancel_model_import", "c-2", {"operationId": "op-big"})
    assert answer(ctl, "c-2")["data"] == {"operationId": "op-big", "stopped": False}

    # The partial copy stays staged, and the next import goes on from it.
    staged = cache / "hub" / f".models--org--big.zorv-import-{REV1}" / "big-Q4_K_M.gguf"
    partial = staged.stat().st_size
    assert 0 < partial < BIG
    send(ctl, "cmd:import_model_folder", "i-5", dict(request, operationId="op-again"))
    done = answer(ctl, "i-5")
    assert done["data"]["status"] == "completed", done
    assert (cache / "hub" / "models--org--big" / "snapshots" / REV1 /
            "big-Q4_K_M.gguf").stat().st_size == BIG
    assert not staged.exists()
    stop_cleanly(w)


def test_a_changed_source_and_a_conflicting_destination(sandbox, start_node):
    start, cache = start_node
    ctl, w = start()
    ctl.wait_message("worker:register")
    source = two_repositories(sandbox.path / "hf")
    probed = probe(ctl, "probe", {"path": str(source)})["data"]
    blob = next((source / "hub" / "models--org--beta" / "blobs").iterdir())
    with open(blob, "ab") as f:
        f.write(b"x")
    send(ctl, "cmd:import_model_folder", "i-1", import_payload(probed, "op-1", "copy"))
    assert answer(ctl, "i-1")["error"] == ("model import source changed since the preflight; "
                                           "probe the folder again")
    assert list((cache / "hub").iterdir()) == []

    probed = probe(ctl, "probe-2", {"path": str(source)})["data"]
    other = "f" * 40
    hub_repo(cache / "hub", "org/beta", other, {"config.json": 5})
    (cache / "hub" / "models--org--beta.zorv.lock").write_text("{}")
    send(ctl, "cmd:import_model_folder", "i-2", import_payload(probed, "op-2", "copy"))
    data = answer(ctl, "i-2")["data"]
    assert data["status"] == "partial"
    assert [p["hfRepo"] for p in data["published"]] == ["org/alpha"]
    reason = f"org/beta holds revision {other}, expected {REV2}"
    assert data["failed"] == [{"hfRepo": "org/beta", "reason": reason}]
    assert data["summary"] == f"org/alpha@{REV1} — published; org/beta — failed: {reason}"
    stop_cleanly(w)


def alpha_request(ctl, source, operation_id, mode):
    """org/alpha in the hub folder of `source`, probed, and the request that imports it."""
    hub_repo(source / "hub", "org/alpha", REV1, {"model.safetensors": 4000, "config.json": 30})
    probed = probe(ctl, "probe", {"path": str(source)})["data"]
    return import_payload(probed, operation_id, mode)


def test_a_move_killed_after_its_rename_is_published_by_the_retry(sandbox, start_node, controller):
    start, cache = start_node
    ctl = controller(session(2))
    ctl, w = start(ctl=ctl, ZORV_TEST_IMPORT_PAUSE="after-move-rename")
    ctl.wait_message("worker:register")
    source = sandbox.path / "hf"
    request = alpha_request(ctl, source, "op-move", "move")
    send(ctl, "cmd:import_model_folder", "i-1", request)
    w.wait_for("import paused for the test", timeout=TIMEOUT)
    staging = cache / "hub" / f".models--org--alpha.zorv-import-{REV1}"
    assert staging.is_dir() and not (source / "hub" / "models--org--alpha").exists()
    w.kill()

    ctl, w2 = start(ctl=ctl)
    ctl.wait(lambda evs: len([m for m in ctl.messages() if m["type"] == "worker:register"]) >= 2,
             60, "second registration")
    send(ctl, "cmd:import_model_folder", "i-2", request)
    data = answer(ctl, "i-2")["data"]
    assert data["status"] == "completed", data
    assert data["published"][0]["hfRepo"] == "org/alpha"
    model = cache / "hub" / "models--org--alpha"
    assert (model / "refs" / "main").read_text() == REV1
    assert sum(f.stat().st_size for f in (model / "blobs").iterdir()) == 4030
    assert not staging.exists()
    assert not pathlib.Path(str(staging) + ".move").exists()
    stop_cleanly(w2)


def test_cleanup_refusals_and_repeats(sandbox, start_node):
    start, cache = start_node
    ctl, w = start()
    ctl.wait_message("worker:register")
    source = two_repositories(sandbox.path / "hf")
    probed = probe(ctl, "probe", {"path": str(source)})["data"]
    alpha = [u["id"] for u in probed["units"] if u["hf_repo"] == "org/alpha"]
    request = {"path": probed["canonicalPath"], "expected": probed, "selectedUnitIds": alpha}
    send(ctl, "cmd:delete_model_folder_units", "d-1", request)
    assert answer(ctl, "d-1")["data"] == {"deletedUnitIds": alpha, "alreadyAbsentUnitIds": []}
    assert not (source / "hub" / "models--org--alpha").exists()
    send(ctl, "cmd:delete_model_folder_units", "d-2", request)
    assert answer(ctl, "d-2")["data"] == {"deletedUnitIds": [], "alreadyAbsentUnitIds": alpha}

    # beta grew since the probe: refused, nothing removed.
    sized(source / "hub" / "models--org--beta" / "snapshots" / REV2 / "extra.json", 1)
    beta = [u["id"] for u in probed["units"] if u["hf_repo"] == "org/beta"]
    send(ctl, "cmd:delete_model_folder_units", "d-3", dict(request, selectedUnitIds=alpha + beta))
    assert answer(ctl, "d-3")["error"] == ("repository org/beta contains new content since the "
                                           "cleanup probe")
    assert (source / "hub" / "models--org--beta" / "refs" / "main").exists()

    # A raw source with another folder bound inside it: the bound folder is not the model's.
    raw = sandbox.path / "raw"
    sized(raw / "model.safetensors", 100)
    (raw / "mnt").mkdir()
    precious = sandbox.path / "precious"
    sized(precious / "keep.conf", 10)
    subprocess.run(["mount", "--bind", str(precious), str(raw / "mnt")], check=True, timeout=30)
    try:
        probed = probe(ctl, "probe-raw", {"path": str(raw)})["data"]
        send(ctl, "cmd:delete_model_folder_units", "d-4",
             {"path": probed["canonicalPath"], "expected": probed,
              "selectedUnitIds": [probed["units"][0]["id"]]})
        assert answer(ctl, "d-4")["error"] == (
            f"model-folder cleanup refused before removing anything: {raw / 'mnt'} is another "
            "mount inside the source")
    finally:
        subprocess.run(["umount", str(raw / "mnt")], check=True, timeout=30)
    assert (precious / "keep.conf").exists()
    assert (raw / "model.safetensors").exists()
    stop_cleanly(w)


def test_closing_the_session_cancels_the_import_before_reconnecting(sandbox, start_node):
    start, cache = start_node
    ctl, w = start(sessions=2)
    ctl.wait_message("worker:register")
    raw = sandbox.path / "big-raw"
    sized(raw / "model.safetensors", BIG)
    probed = probe(ctl, "probe", {"path": str(raw)})["data"]
    send(ctl, "cmd:import_model_folder", "i-1",
         import_payload(probed, "op-raw", "copy", slug=probed["suggestedSlug"]))
    ctl.wait(lambda evs: any((a["activity"] or {}).get("detail") == "copying private model files"
                             and (a["activity"] or {}).get("transferredBytes", 0) > 0
                             for a in activities(ctl, "op-raw")), TIMEOUT, "copy progress")
    ctl.act(close())
    ctl.wait(lambda evs: len([m for m in ctl.messages() if m["type"] == "worker:register"]) >= 2,
             TIMEOUT, "second registration")
    # The log is read as it comes: both lines are in before their order is looked at.
    w.wait_for("model import failed", timeout=60)
    wait_count(w, '"connecting"', 2, timeout=60)
    messages = messages_of(w)
    ended = messages.index("model import failed")
    connecting = [i for i, m in enumerate(messages) if m == "connecting"]
    assert len(connecting) >= 2 and ended < connecting[1], messages
    stop_cleanly(w)


def raw_weights(folder):
    """A raw folder: a small file hashed first, then a larger sparse one."""
    folder.mkdir(parents=True)
    (folder / "a-model.safetensors").write_bytes(os.urandom(1 << 20))
    sized(folder / "big.safetensors", 64 << 20)
    return folder


def swap(path):
    """Another file of the same size renamed over `path`."""
    other = path.with_name(path.name + ".new")
    other.write_bytes(os.urandom(path.stat().st_size))
    os.rename(other, path)


def rewrite(path):
    """New bytes written into `path` itself, its modification time put back."""
    before = path.stat()
    with open(path, "r+b") as f:
        f.write(os.urandom(before.st_size))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def let_go(fifo):
    """Lets a paused import go on: its open of the FIFO returns once this one does."""
    os.close(os.open(fifo, os.O_WRONLY))


def test_a_raw_file_changed_after_hashing_is_never_published(sandbox, start_node):
    start, cache = start_node
    fifo = sandbox.root / "import-pause"
    os.mkfifo(fifo)
    ctl, w = start(ZORV_TEST_IMPORT_PAUSE="after-hash")
    ctl.wait_message("worker:register")
    cases = [("link", swap), ("link", rewrite), ("move", swap), ("move", rewrite), ("copy", swap)]
    verb = {"link": "linked", "move": "moved", "copy": "copied"}
    for n, (mode, change) in enumerate(cases, 1):
        name = f"{mode}-{change.__name__}"
        raw = raw_weights(sandbox.path / name)
        probed = probe(ctl, f"probe-{name}", {"path": str(raw)})["data"]
        slug = probed["suggestedSlug"]
        send(ctl, "cmd:import_model_folder", f"i-{name}",
             import_payload(probed, f"op-{name}", mode, slug=slug))
        wait_count(w, "import paused for the test", n, timeout=TIMEOUT)
        change(raw / "a-model.safetensors")
        let_go(fifo)
        data = answer(ctl, f"i-{name}")["data"]
        assert data["status"] == "failed", (name, data)
        assert data["published"] == []
        [failed] = data["failed"]
        assert failed["hfRepo"] == f"zorv/{slug}"
        assert failed["reason"].startswith(f"{verb[mode]} file "), (name, failed)
        assert failed["reason"].endswith("/a-model.safetensors does not match its planned sha256")
        folder = f"models--zorv--{slug}"
        assert not (cache / "hub" / folder).exists(), name
        assert not (cache / "hub" / f"{folder}.zorv.manifest.ok").exists(), name
        assert not (cache / "hub" / f"{folder}.zorv.lock").exists(), name
        # A failed move puts the folder back where it was.
        assert (raw / "big.safetensors").stat().st_size == 64 << 20, name
    stop_cleanly(w)


def test_a_write_through_a_hard_link_after_the_import_is_seen_by_the_next_verification(
        sandbox, start_node):
    start, cache = start_node
    ctl, w = start()
    ctl.wait_message("worker:register")
    for n, change in enumerate([rewrite, lambda p: p.write_bytes(os.urandom(p.stat().st_size))]):
        raw = raw_weights(sandbox.path / f"raw-{n}")
        probed = probe(ctl, f"probe-{n}", {"path": str(raw)})["data"]
        send(ctl, "cmd:import_model_folder", f"i-{n}",
             import_payload(probed, f"op-{n}", "link", slug=probed["suggestedSlug"]))
        data = answer(ctl, f"i-{n}")["data"]
        assert data["status"] == "completed", data
        model = data["published"][0]["hfRepo"]
        repo = cache / "hub" / ("models--" + model.replace("/", "--"))
        metadata = json.loads((repo / ".zorv-private.json").read_text())
        stage = {"model": {"hfRepo": model, "source": "hf", "manifest": metadata["manifest"],
                           "downloadable": False, "revision": data["published"][0]["revision"]},
                 "targetStorage": "primary", "operationId": f"stage-{n}"}
        send(ctl, "cmd:stage_resources", f"s-{n}-a", stage)
        assert answer(ctl, f"s-{n}-a").get("data") == {"staged": True}
        # The source's name is a hard link to the cache's file.
        change(raw / "a-model.safetensors")
        send(ctl, "cmd:stage_resources", f"s-{n}-b", dict(stage, operationId=f"stage-{n}-b"))
        reply = answer(ctl, f"s-{n}-b")
        assert "a-model.safetensors" in reply.get("error", ""), reply
    stop_cleanly(w)


def test_records_an_interrupted_import_left_go_with_a_resent_import_or_a_restart(
        sandbox, start_node, controller):
    start, cache = start_node
    ctl = controller(session(2))
    ctl, w = start(ctl=ctl)
    ctl.wait_message("worker:register")
    request = alpha_request(ctl, sandbox.path / "hf", "op-1", "copy")
    send(ctl, "cmd:import_model_folder", "i-1", request)
    assert answer(ctl, "i-1")["data"]["status"] == "completed"
    hub = cache / "hub"
    staging = f".models--org--alpha.zorv-import-{REV1}"
    # What a kill between the publication and its clean-up leaves: the copy's identity record,
    # its staging folder gone.
    (hub / f"{staging}.identity").write_text("selected-files-v1")
    send(ctl, "cmd:import_model_folder", "i-2", dict(request, operationId="op-2"))
    assert answer(ctl, "i-2")["data"]["status"] == "completed"
    assert not (hub / f"{staging}.identity").exists()

    # At start: records whose staging folder is gone go; a staging folder that is there keeps its
    # records, for the import that resumes it.
    kept = f".models--org--beta.zorv-import-{REV2}"
    (hub / kept).mkdir()
    planted = {f"{staging}.identity": False, f".models--org--gamma.zorv-import-{REV2}.move": False,
               f"{kept}.identity": True, f"{kept}.move": True}
    for name in planted:
        (hub / name).write_text("{}")
    stop_cleanly(w)
    ctl, w = start(ctl=ctl)
    ctl.wait(lambda evs: len(of_type(ctl, "worker:register")) >= 2, 60, "second registration")
    assert {name: (hub / name).exists() for name in planted} == planted
    assert (hub / kept).is_dir()
    assert (hub / "models--org--alpha" / "refs" / "main").read_text() == REV1
    stop_cleanly(w)
