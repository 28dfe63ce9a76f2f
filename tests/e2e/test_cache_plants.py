"""The cache's own commands through the real binary after an engine (root in its container, the
cache mounted read-write) planted links and FIFOs in the model cache: the status answers at once
and counts nothing outside the cache, and an eviction sweep through a hub that is a link deletes
nothing on the host."""
import hashlib
import json
import os
import pathlib
import stat
import time

from test_session import ack, await_register, command, controller, stop_cleanly, worker_env  # noqa: F401

TEXT = "worker:command_response"
DAY = 86400


def responses(ctl):
    return {m["payload"].get("requestId"): m["payload"] for m in ctl.messages()
            if m["type"] == TEXT}


def response(ctl, request_id, timeout=20):
    ctl.wait(lambda evs: request_id in responses(ctl), timeout, f"response {request_id}")
    return responses(ctl)[request_id]


def host_state(folder: pathlib.Path):
    """Every entry below `folder` with its kind, size, times and (for small files) digest."""
    out = {}
    for p in sorted(folder.rglob("*")):
        st = os.lstat(p)
        small = stat.S_ISREG(st.st_mode) and st.st_size < (1 << 20)
        digest = hashlib.sha256(p.read_bytes()).hexdigest() if small else None
        out[str(p.relative_to(folder))] = (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return out


def host_hub(folder: pathlib.Path, repo_id: str, days_old: int):
    """A folder of the host laid out as a hub: one owned repository last used long ago."""
    repo = folder / ("models--" + repo_id.replace("/", "--"))
    rev = hashlib.sha1(repo_id.encode()).hexdigest()
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(rev)
    (repo / "snapshots" / rev).mkdir(parents=True)
    (repo / "snapshots" / rev / "weights.bin").write_bytes(os.urandom(4096))
    pathlib.Path(str(repo) + ".zorv.lock").write_text(json.dumps(
        {"repo": repo_id, "revision": rev, "node_id": "worker-test-1", "staged_at": 1,
         "source": "hf", "by": "gpu-zorvane-worker"}))
    old = time.time() - days_old * DAY
    os.utime(repo, (old, old))
    return repo


def test_status_answers_through_a_fifo_and_counts_nothing_outside_the_cache(
        sandbox, worker_env, controller, start_worker):
    cache = sandbox.path / "cache"
    hub = cache / "hub"
    (hub / "models--org--own").mkdir(parents=True)
    # What an engine plants: a FIFO where the write probe goes, a repository folder that links to
    # a large host folder.
    os.mkfifo(cache / ".zorv-write-probe")
    host = sandbox.path / "host-data"
    host.mkdir()
    with open(host / "huge.bin", "wb") as f:
        f.truncate(8 << 30)  # sparse: 8 GiB of size, no disk space
    os.symlink(host, hub / "models--org--planted")
    before = host_state(host)

    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_CACHE_HOST_PATH=str(cache)))
    ctl.wait_message("worker:register")
    ctl.act(command("cmd:refresh_cache_status", "status-1"))
    answer = response(ctl, "status-1")
    assert answer.get("success") is True, answer
    primary = answer["data"][0]
    assert primary["exists"] is True
    # A FIFO where the probe used to go is passed by (the probe takes a new name): the folder
    # reads as writable, nothing waited and the FIFO stays.
    assert primary["writable"] is True
    assert primary["used_by_models_gb"] == 0.0, primary
    # Answered again: no pool thread is stuck on the FIFO.
    ctl.act(command("cmd:refresh_cache_status", "status-2"))
    assert response(ctl, "status-2").get("success") is True
    assert host_state(host) == before
    assert stat.S_ISFIFO(os.lstat(cache / ".zorv-write-probe").st_mode)
    stop_cleanly(w)


def test_an_eviction_sweep_through_a_linked_hub_deletes_nothing_on_the_host(
        sandbox, worker_env, controller, start_worker):
    cache = sandbox.path / "cache"
    cache.mkdir()
    # The hub replaced by a link to a host folder laid out as a hub, its repository owned and
    # unused for a year: everything the sweep looks for.
    host = sandbox.path / "host-hub"
    victim = host_hub(host, "org/victim", 365)
    os.symlink(host, cache / "hub")
    before = host_state(host)

    ctl = controller([{"steps": [await_register(), ack()]}],
                     eviction_advice=[{"hfRepo": "org/victim"}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_CACHE_HOST_PATH=str(cache),
                          ZORV_ENGINE_RUNTIME="process"))
    ctl.wait_message("worker:register")
    ctl.act(command("cmd:evict_stale", "evict-1", {"modelsOlderThanDays": 30}))
    answer = response(ctl, "evict-1")
    assert answer.get("success") is True, answer
    assert answer["data"] == {"removed": 0, "freedBytes": 0}
    # Nothing was offered: the worker never asked the controller.
    assert not [e for e in ctl.events if e.get("event") == "eviction_advice"]
    assert victim.is_dir()
    assert host_state(host) == before
    assert os.path.islink(cache / "hub")
    stop_cleanly(w)
