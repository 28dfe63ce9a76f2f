"""Caches as operators lay them out, through the real binary: a cache root below a folder named
hub (itself a link to a data disk) is walked from that root for describe, stage and delete; a hub,
repository or snapshot folder that is a link is still refused, but the status, the readiness and
every refusal name the link, and the log says so once per path; peer-file refusals are logged with
the path and the reason."""
import hashlib
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time
import uuid

import pytest

from conftest import free_port
from test_session import ack, await_register, command, controller, worker_env  # noqa: F401
from test_session import log_events
from test_staging import (REPO, REVISION, Model, Nginx, assert_staged, response, stage_payload,
                          stop_cleanly)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from grant_issuer import grant, issue  # noqa: E402
from endless_framing import PeakResident  # noqa: E402

PLAIN = "org/plain"
PLAIN_FOLDER = "models--org--plain"
PLAIN_REV = "ab" * 20
FOLDER = "models--" + REPO.replace("/", "--")
LINKED_LINE = "refusing a cache folder that is a symbolic link"
PEER_LINE = "refusing a peer file request"
KEY = "mt-key"


def write_manifest(sandbox, root, **extra):
    path = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(dict({"image": "x", "dataRoot": str(sandbox.path / "data"),
                                     "cacheDisks": [{"hostPath": str(root)}]}, **extra)))


def owned_model(hub: pathlib.Path, folder=PLAIN_FOLDER, rev=PLAIN_REV):
    """An owned repository as staging leaves it: refs/main, a snapshot whose file links into the
    blobs, the ownership marker beside it."""
    repo = hub / folder
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(rev)
    (repo / "blobs").mkdir()
    (repo / "blobs" / "b1").write_bytes(b"weights of " + folder.encode())
    snapshot = repo / "snapshots" / rev
    snapshot.mkdir(parents=True)
    (snapshot / "config.json").write_text("{}")
    (snapshot / "model.bin").symlink_to("../../blobs/b1")
    (hub / (folder + ".zorv.lock")).write_text("{}")
    return repo


def ask(ctl, name, request_id, payload=None, timeout=60):
    ctl.act(command(name, request_id, payload))
    return response(ctl, request_id, timeout=timeout)


def start(controller, start_worker, worker_env, **env):  # noqa: F811
    ctl = controller([{"steps": [await_register(), ack(modelTransferToken=KEY)]}])
    # The process runtime (unless the test names another): deletions take their census without
    # Docker.
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                          **dict({"ZORV_ENGINE_RUNTIME": "process"}, **env)))
    ctl.wait_message("worker:register")
    return ctl, w


def lines_of(worker, message):
    return [e["fields"] for e in log_events(worker) if e["fields"].get("message") == message]


def test_a_cache_root_below_a_folder_named_hub_is_walked_from_that_root(
        sandbox, worker_env, controller, start_worker):
    disk = sandbox.path / "data-disk" / "hf"
    disk.mkdir(parents=True)
    (sandbox.path / "srv" / "hub" / ".cache").mkdir(parents=True)
    root = sandbox.path / "srv" / "hub" / ".cache" / "huggingface"
    root.symlink_to(disk)
    write_manifest(sandbox, root)
    owned_model(disk / "hub")
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 242, "model.safetensors": 1 << 20})
    peer = Nginx(sandbox.path / "peer", www, "g1")
    try:
        ctl, w = start(controller, start_worker, worker_env)
        described = ask(ctl, "cmd:describe_model_files", "d-1",
                        {"hfRepo": PLAIN, "revision": PLAIN_REV})
        assert "error" not in described, described
        assert {f["path"] for f in described["data"]["files"]} == {"config.json", "model.bin"}

        staged = ask(ctl, "cmd:stage_resources", "s-1",
                     stage_payload(model, model.plan((peer.url, "g1")), "op-1"))
        assert staged.get("data") == {"staged": True}, staged
        assert_staged(root / "hub" / FOLDER, model)

        deleted = ask(ctl, "cmd:delete_cached_model", "x-1", {"repoId": PLAIN})
        assert deleted.get("success") is True, deleted
        assert not (disk / "hub" / PLAIN_FOLDER).exists()
        assert not (disk / "hub" / (PLAIN_FOLDER + ".zorv.lock")).exists()
        stop_cleanly(w)
    finally:
        peer.stop()
    # Nothing was made by the worker above the root it was given.
    assert sorted(p.name for p in (sandbox.path / "srv").rglob("*")) == [".cache", "hub",
                                                                          "huggingface"]


@pytest.mark.parametrize("linked", ["hub", "repository"])
def test_a_linked_hub_or_repository_folder_is_refused_and_named(
        sandbox, worker_env, controller, start_worker, linked):
    cache = sandbox.path / "cache"
    other_disk = sandbox.path / "other-disk"
    if linked == "hub":
        # The whole hub moved to another disk and linked back.
        owned_model(other_disk / "hub", FOLDER, REVISION)
        cache.mkdir()
        (cache / "hub").symlink_to(other_disk / "hub")
        link = cache / "hub"
    else:
        # One repository moved; its ownership marker stays beside the link.
        owned_model(other_disk, FOLDER, REVISION)
        (cache / "hub").mkdir(parents=True)
        (other_disk / (FOLDER + ".zorv.lock")).rename(cache / "hub" / (FOLDER + ".zorv.lock"))
        (cache / "hub" / FOLDER).symlink_to(other_disk / FOLDER)
        link = cache / "hub" / FOLDER
    write_manifest(sandbox, cache)
    before = sorted((str(p), p.is_symlink()) for p in other_disk.rglob("*"))
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 242})
    ctl, w = start(controller, start_worker, worker_env)

    status = ask(ctl, "cmd:refresh_cache_status", "st-1")
    primary = status["data"][0]
    ready = ask(ctl, "cmd:pull_inventory", "p-1", {"kinds": ["cache", "models"]})["data"]
    if linked == "hub":
        assert f"{link} is a symbolic link" in primary["reason"], primary
        assert primary["used_by_models_gb"] is None, primary
        assert ready["cache"]["cacheReady"]["local_ok"] is False, ready
        assert f"{link} is a symbolic link" in ready["cache"]["cacheReady"]["local_reason"]
    else:
        assert "reason" not in primary, primary
        assert ready["cache"]["cacheReady"]["local_ok"] is True, ready
    assert ready["models"]["models"] == [], ready

    refusals = {
        "describe": ask(ctl, "cmd:describe_model_files", "d-1",
                        {"hfRepo": REPO, "revision": REVISION}),
        "stage": ask(ctl, "cmd:stage_resources", "s-1",
                     stage_payload(model, model.plan(("http://127.0.0.1:9/", "g")), "op-1")),
        "delete": ask(ctl, "cmd:delete_cached_model", "x-1", {"repoId": REPO}),
    }
    for what, reply in refusals.items():
        assert reply.get("success") is False, (what, reply)
        assert f"{link} is a symbolic link and is refused" in reply["error"], (what, reply)
    # Asked again: answered the same, logged no more.
    assert ask(ctl, "cmd:refresh_cache_status", "st-2").get("success") is True
    stop_cleanly(w)
    logged = lines_of(w, LINKED_LINE)
    assert [f["path"] for f in logged] == [str(link)], logged
    assert sorted((str(p), p.is_symlink()) for p in other_disk.rglob("*")) == before


def test_peer_file_refusals_are_logged_with_path_and_reason(
        sandbox, worker_env, controller, start_worker):
    cache = sandbox.path / "cache"
    repo = owned_model(cache / "hub", FOLDER, REVISION)
    snapshot = repo / "snapshots" / REVISION
    os.mkfifo(snapshot / "fifo.bin")
    subprocess.run(["mknod", str(snapshot / "null.bin"), "c", "1", "3"], check=True)
    outside = sandbox.path / "outside.bin"
    outside.write_bytes(b"host file\n")
    (snapshot / "escape.bin").symlink_to(outside)
    # A second revision whose snapshot folder is a link to a host folder.
    other_rev = "cd" * 20
    host_snapshot = sandbox.path / "host-snapshot"
    host_snapshot.mkdir()
    (host_snapshot / "config.json").write_text("host")
    (repo / "snapshots" / other_rev).symlink_to(host_snapshot)
    write_manifest(sandbox, cache, peerServe={"enabled": True, "maxSessions": 4,
                                               "aggregateMiBps": 0})
    port = free_port()
    ctl, w = start(controller, start_worker, worker_env, ZORV_MODEL_TRANSFER_PORT=str(port))
    w.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)

    def get(rel, rev=REVISION):
        token = issue(grant("worker-test-1", "dest-1", hf_repo=REPO, revision=rev), KEY)
        r = subprocess.run(["curl", "-q", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                            "-H", f"Authorization: Bearer {token}",
                            f"http://127.0.0.1:{port}/files/models/{FOLDER}/{rel}"],
                           capture_output=True, timeout=60)
        return int(r.stdout)

    refused = {snapshot / "fifo.bin": ("fifo.bin", REVISION),
               snapshot / "null.bin": ("null.bin", REVISION),
               snapshot / "escape.bin": ("escape.bin", REVISION),
               repo / "snapshots" / other_rev / "config.json": ("config.json", other_rev)}
    for _ in range(2):
        for rel, rev in refused.values():
            assert get(rel, rev) == 403, rel
    assert get("config.json") == 200
    stop_cleanly(w)
    logged = lines_of(w, PEER_LINE)
    assert sorted(f["path"] for f in logged) == sorted(str(p) for p in refused), logged
    assert all(f["reason"] for f in logged), logged


def test_describe_names_a_linked_snapshot_folder(sandbox, worker_env, controller, start_worker):
    cache = sandbox.path / "cache"
    repo = owned_model(cache / "hub", FOLDER, REVISION)
    moved = sandbox.path / "moved-snapshot"
    (repo / "snapshots" / REVISION).rename(moved)
    (repo / "snapshots" / REVISION).symlink_to(moved)
    write_manifest(sandbox, cache)
    ctl, w = start(controller, start_worker, worker_env)
    reply = ask(ctl, "cmd:describe_model_files", "d-1", {"hfRepo": REPO, "revision": REVISION})
    link = repo / "snapshots" / REVISION
    assert reply["error"].startswith(f"model {REPO} revision {REVISION}: snapshot folder {link} "
                                     "is a symbolic link"), reply
    stop_cleanly(w)


def refuse_in_parallel(port, targets, token, connections=4):
    """The targets spread over a few kept-alive connections at once; the statuses seen."""
    parts = [targets[i::connections] for i in range(connections)]
    results = [None] * connections

    def one(i):
        results[i] = refuse_over_one_connection(port, parts[i], token)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r is not None for r in results)
    return {status for r in results for status in r}


def refuse_over_one_connection(port, targets, token):
    """GETs each target on one kept-alive connection; the statuses in order."""
    statuses = []
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        reader = s.makefile("rb")
        for target in targets:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: peer\r\n"
                      f"Authorization: Bearer {token}\r\n\r\n".encode())
            status = int(reader.readline().split()[1])
            length = 0
            while (line := reader.readline()) not in (b"\r\n", b""):
                name, _, value = line.decode("latin-1").partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            reader.read(length)
            statuses.append(status)
    return statuses


# How many refused paths the log names within a minute before it only counts them.
NAMED_PATHS_A_MINUTE = 4096
SUMMARY_LINE = "refusing more peer file requests than the log names"


def test_peer_file_refusals_name_each_path_once_and_keep_no_path_whole(
        sandbox, worker_env, controller, start_worker):
    """1,100 distinct refused paths asked five times each are named 1,100 times; 3,000 more of
    60 KiB each cost the worker no memory of their own, and the ones past what the log names in a
    minute are counted in a summary line instead of named."""
    cache = sandbox.path / "cache"
    repo = owned_model(cache / "hub", FOLDER, REVISION)
    outside = sandbox.path / "outside"
    outside.mkdir()
    (repo / "snapshots" / REVISION / "escape").symlink_to(outside)
    write_manifest(sandbox, cache, peerServe={"enabled": True, "maxSessions": 4,
                                               "aggregateMiBps": 0})
    port = free_port()
    # Freed memory is reused at once, as without the address checker, whose quarantine would keep
    # every freed request resident: the growth measured is what the worker holds.
    asan = ":".join(filter(None, [worker_env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    ctl, w = start(controller, start_worker, worker_env, ZORV_MODEL_TRANSFER_PORT=str(port),
                   ASAN_OPTIONS=asan)
    w.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)
    token = issue(grant("worker-test-1", "dest-1", hf_repo=REPO, revision=REVISION), KEY)
    base = f"/files/models/{FOLDER}/escape"
    on_disk = repo / "snapshots" / REVISION / "escape"

    short = [f"s-{i}-{uuid.uuid4().hex[:8]}" for i in range(1100)]
    started = time.monotonic()
    statuses = refuse_in_parallel(port, [f"{base}/{name}" for name in short] * 5, token)
    assert statuses == {403}, statuses
    rounds_within_a_minute = time.monotonic() - started < 55

    segment = "p" * 250
    long_names = ["/".join([segment] * 245 + [f"l-{i}"]) for i in range(3000)]
    assert len(long_names[0]) > 60 * 1024
    with PeakResident(w.proc.pid) as resident:
        statuses = refuse_in_parallel(port, [f"{base}/{name}" for name in long_names], token)
    assert statuses == {403}, statuses
    within_a_minute = time.monotonic() - started < 55
    stop_cleanly(w)

    logged = [f["path"] for f in lines_of(w, PEER_LINE)]
    assert not lines_of(w, "log lines dropped: standard error was not read in time")
    named_short = sorted(p for p in logged if "/s-" in p)
    if rounds_within_a_minute:  # else a path's minute may have passed between its rounds
        assert named_short == sorted(str(on_disk / n) for n in short), len(named_short)
    else:
        assert set(named_short) == {str(on_disk / n) for n in short}
    # Every place the minute holds was taken by the 1,100 short paths and then by long ones; the
    # first long path that found none was counted at once.
    # The log cuts a path this long: the lines are told apart from the short ones by their start.
    named_long = [p for p in logged if p.startswith(str(on_disk / segment))]
    assert len(named_long) + len([p for p in logged if "/s-" in p]) == len(logged)
    summaries = lines_of(w, SUMMARY_LINE)
    if within_a_minute:  # else places were freed as the first paths left their minute
        assert len(named_long) == NAMED_PATHS_A_MINUTE - len(short), len(named_long)
        assert [f["unnamed"] for f in summaries] == [1], summaries
    # Digests, not the paths: 1,024 of these paths kept whole are 60 MiB.
    assert resident.growth_kib < 40 * 1024, resident.growth_kib
