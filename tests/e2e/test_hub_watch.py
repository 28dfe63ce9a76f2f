"""The model-hub watch of the real binary against trees an engine makes in the hub: what it holds
of the kernel's watches (counted in /proc/<pid>/fdinfo of its inotify descriptor), and the rescan
it falls back on when the watch cannot be had, still reporting changes as worker:models_event."""
import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from conftest import RunningWorker, assert_no_stall, wait_until
from test_gateway_serve import peer_worker_env
from test_session import SessionController, ack, await_register, command, stop_cleanly
from test_staging import response

REVISION = "0123456789abcdef0123456789abcdef01234567"
WATCH_TARGET = "gpu_zorvane_worker::modules::cache::watch"


def inotify_watches(pid):
    """Watches the process holds, over all its inotify descriptors."""
    total = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:inotify":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                total += sum(line.startswith("inotify wd:") for line in f)
        except OSError:
            continue
    return total


def make_repo(hub, name):
    """A complete repository as a download tool leaves it."""
    repo = hub / name
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(REVISION)
    snapshot = repo / "snapshots" / REVISION
    snapshot.mkdir(parents=True)
    (snapshot / "config.json").write_text("{}")
    (repo / "blobs").mkdir()
    return repo


def make_wide(top, count):
    top.mkdir(parents=True)
    for i in range(count):
        os.mkdir(top / f"d{i}")


def make_chain(top, depth):
    """A chain of `depth` folders below `top`, made from descriptors as a path that long cannot be
    named whole."""
    top.mkdir(parents=True)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("a", dir_fd=fd)
            inner = os.open("a", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)


class HubNode:
    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.cache = sandbox.path / "cache"
        self.hub = self.cache / "hub"
        self.hub.mkdir(parents=True)
        manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
        manifest.parent.mkdir(parents=True, exist_ok=True)
        manifest.write_text(json.dumps({"image": "x", "dataRoot": str(sandbox.path / "data"),
                                        "cacheDisks": [{"hostPath": str(self.cache)}]}))
        self.ctl = SessionController(sandbox.path / "etc" / "identity",
                                     [{"steps": [await_register(), ack()]}]).start()
        self.worker = None
        self.requests = 0

    def env(self):
        return dict(peer_worker_env(self.sandbox), ZORV_CONTROLLER_URLS=self.ctl.url)

    def watch_status(self):
        self.requests += 1
        request_id = f"hs-{self.requests}"
        self.ctl.act(command("cmd:host_status", request_id))
        reply = response(self.ctl, request_id)
        staging = next(m for m in reply["data"]["modules"] if m["name"] == "staging")
        return staging["modelHubWatch"]

    def models_events(self):
        return [m["payload"] for m in self.ctl.messages() if m["type"] == "worker:models_event"]

    def added(self, name):
        repo = name.removeprefix("models--").replace("--", "/", 1)
        return any(e.get("hfRepo") == repo for p in self.models_events()
                   for e in p.get("added", []))

    def stop(self):
        self.ctl.stop()


@pytest.fixture
def hub_node(sandbox):
    node = HubNode(sandbox)
    yield node
    node.stop()


def start_with_watch_limit(node, worker_binary, limit):
    """The worker in a user namespace of its own whose inotify watch limit is `limit`: the
    machine's limit, shared with everything else, is not touched."""
    script = f'echo {limit} > /proc/sys/user/max_inotify_watches && exec "$0" "$@"'
    node.worker = RunningWorker("unshare", node.env(), ["--user", "--map-root-user", "sh", "-c",
                                                        script, worker_binary, "run"])
    return node.worker


def watch_bound(namespace_limit=None):
    """The most folders the watch takes under the machine's limit (and a namespace's)."""
    limits = [int(pathlib.Path("/proc/sys/fs/inotify/max_user_watches").read_text())]
    if namespace_limit is not None:
        limits.append(namespace_limit)
    return min(max(min(limits) // 4, 4096), 65536)


def test_folders_moved_in_and_out_give_their_watches_back(hub_node, worker_binary):
    node = hub_node
    for name in ("models--org--a", "models--org--b"):
        make_repo(node.hub, name)
    # A limit whose quarter is below the watch's floor: the watch takes 4,096 folders at most.
    w = start_with_watch_limit(node, worker_binary, 16000)
    try:
        check_folders_moved_in_and_out(node, w)
    finally:
        w.kill()
        assert_no_stall(w.lines)


def check_folders_moved_in_and_out(node, w):
    w.wait_for('"watching primary model hub"', timeout=60)
    level = inotify_watches(w.proc.pid)

    # 20,000 folders, each with one inside, moved in by an engine under a repository's name and
    # under another name, then moved out again (still inside the cache): never more than one
    # watch for them.
    incoming = node.cache / "incoming"
    for name in ("models--eng--bulk", "bulk"):
        make_wide(incoming / name, 20000)
        os.rename(incoming / name, node.hub / name)
        peak, until = 0, time.monotonic() + 3
        while time.monotonic() < until:
            peak = max(peak, inotify_watches(w.proc.pid))
            time.sleep(0.05)
        assert peak <= level + 1, (name, peak, level)
        os.rename(node.hub / name, incoming / name)
        wait_until(lambda: inotify_watches(w.proc.pid) == level, "the watches given back")

    # The same width inside a snapshot, where every folder would be a watched level: past the
    # watch's limit it rescans, and gives every watch back; moved out, the watch comes back.
    deep = incoming / "models--eng--wide"
    (deep / "refs").mkdir(parents=True)
    (deep / "refs" / "main").write_text(REVISION)
    make_wide(deep / "snapshots" / REVISION, 20000)
    os.rename(deep, node.hub / "models--eng--wide")
    wait_until(lambda: node.watch_status()["mode"] == "rescan", "rescan mode", timeout=60)
    assert "the limit of 4096 watched folders is reached" in node.watch_status()["detail"]
    wait_until(lambda: inotify_watches(w.proc.pid) == 0, "every watch given back")
    os.rename(node.hub / "models--eng--wide", deep)
    wait_until(lambda: node.watch_status() == {"mode": "watching", "detail": None},
               "the watch back", timeout=120)
    assert inotify_watches(w.proc.pid) == level
    # What is watched: the hub; per repository its folder, refs/, snapshots/ and the snapshot.
    assert level == 1 + 2 * 4, level

    make_repo(node.hub, "models--ext--later")
    wait_until(lambda: node.added("models--ext--later"), "the new repository reported", timeout=60)
    stop_cleanly(w)


def make_wide_repos(hub, repos, snapshots):
    """`repos` complete repositories with `snapshots` snapshot folders each, as a shared hub of
    many revisions has them."""
    for r in range(repos):
        repo = make_repo(hub, f"models--many--r{r}")
        for i in range(snapshots - 1):
            os.mkdir(repo / "snapshots" / f"{i:040x}")


# 50 repositories of 400 snapshot folders: 1 + 50 * (1 + 2 + 400) folders at the watched levels.
WIDE_REPOS, WIDE_SNAPSHOTS = 50, 400
WIDE_FOLDERS = 1 + WIDE_REPOS * (3 + WIDE_SNAPSHOTS)


@pytest.mark.parametrize("namespace_limit", [None, 40000], ids=["machine-limit", "namespace-limit"])
def test_a_hub_of_many_snapshot_folders_is_watched_while_the_kernels_limit_allows(
        hub_node, worker_binary, namespace_limit):
    """The watch's bound follows the kernel's limit (a quarter of it): a hub of 20,151 folders is
    watched where that allows, else rescanned without holding a watch, and either way a change is
    reported."""
    node = hub_node
    make_wide_repos(node.hub, WIDE_REPOS, WIDE_SNAPSHOTS)
    bound = watch_bound(namespace_limit)
    if namespace_limit is None:
        node.worker = w = RunningWorker(worker_binary, node.env(), ["run"])
    else:
        w = start_with_watch_limit(node, worker_binary, namespace_limit)
    try:
        node.ctl.wait_message("worker:register")
        if WIDE_FOLDERS <= bound:
            w.wait_for('"watching primary model hub"', timeout=120)
            assert node.watch_status() == {"mode": "watching", "detail": None}
            assert inotify_watches(w.proc.pid) == WIDE_FOLDERS
        else:
            wait_until(lambda: node.watch_status()["mode"] == "rescan", "rescan mode", timeout=120)
            detail = node.watch_status()["detail"]
            assert f"the limit of {bound} watched folders is reached" in detail, detail
            wait_until(lambda: inotify_watches(w.proc.pid) == 0, "every watch given back")
        make_repo(node.hub, "models--ext--later")
        wait_until(lambda: node.added("models--ext--later"), "the new repository reported",
                   timeout=60)
        stop_cleanly(w)
    finally:
        w.kill()
        assert_no_stall(w.lines)


def test_a_chain_deeper_than_path_max_at_start_leaves_the_watch_working(hub_node, start_worker):
    node = hub_node
    make_repo(node.hub, "models--org--a")
    chain = node.hub / "models--eng--deep" / "snapshots" / REVISION
    make_chain(chain, 3000)  # 6,000 bytes of path below the snapshot
    try:
        node.worker = w = start_worker(node.env())
        w.wait_for('"watching primary model hub"', timeout=60)
        assert node.watch_status() == {"mode": "watching", "detail": None}
        make_repo(node.hub, "models--ext--new")
        wait_until(lambda: node.added("models--ext--new"), "the new repository reported",
                   timeout=60)
        stop_cleanly(w)
    finally:
        subprocess.run(["rm", "-rf", str(node.hub / "models--eng--deep")], timeout=300)


def test_a_full_watch_limit_falls_back_on_rescans(hub_node, worker_binary):
    """The worker runs in a user namespace of its own whose inotify watch limit is lowered: the
    machine's limit, shared with everything else, is not touched."""
    node = hub_node
    for name in ("models--org--a", "models--org--b", "models--org--c"):
        make_repo(node.hub, name)
    w = start_with_watch_limit(node, worker_binary, 5)
    try:
        w.wait_for('"cannot watch primary model hub"', timeout=60)
        node.ctl.wait_message("worker:register")

        make_repo(node.hub, "models--ext--new")
        wait_until(lambda: node.added("models--ext--new"), "the new repository reported",
                   timeout=60)
        shutil.rmtree(node.hub / "models--org--a")
        wait_until(lambda: any(r.get("hfRepo") == "org/a" for p in node.models_events()
                               for r in p.get("removed", [])), "the removal reported", timeout=60)
        status = node.watch_status()
        assert status["mode"] == "rescan", status
        assert "inotify watch limit is reached" in status["detail"], status
        assert inotify_watches(w.proc.pid) == 0
        stop_cleanly(w)
    finally:
        w.kill()
        assert_no_stall(w.lines)
