"""A restart-mode self-update when the host gets in its way: the worker killed at any moment of a
second update during probation, a rollback backup that is not the one recorded, a disk without
room for the update, and a kill at the instant the new binary is renamed into place. Whatever
happens, the executable is a whole build of the two (gpu-zorvane-worker-prev and -next) and runs.

The executable's folder is a tmpfs of the test's own, sized from the real binaries: the sanitized
build is hundreds of megabytes, and nothing is written there but what the worker writes.
"""
import contextlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import assert_no_stall, make_sandbox, sha256_of, wait_until
# signed_next: the module's fixture of the next build, signed once.
from test_self_update import (FAKE_NVML_DIR, NEXT_BINARY, NEXT_BUILD_ID, PREV_BINARY,  # noqa: F401
                              PREV_BUILD_ID, LoggedProcess, signed_next)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "controller"))

from session_script import SessionController, ack, await_register, command  # noqa: E402

MIB = 1 << 20
ROLLBACK_EXIT = 70
KILL_TRIALS = 20
REFUSED_LINE = "crash-loop rollback: cannot restore .bak"
NAMES = {PREV_BUILD_ID: "prev", NEXT_BUILD_ID: "next"}


@contextlib.contextmanager
def tmpfs(path, size):
    path.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.fail(f"mount tmpfs: {r.stderr}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True, timeout=60)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class RestartNode:
    """A worker in restart mode (no data gateway) whose executable lives in `bindir`; the test
    is its service manager and starts it again after each exit."""

    def __init__(self, base, bindir, signed):
        self.sandbox = make_sandbox(base)
        self.signed = signed
        self.bindir = bindir
        self.exe = bindir / "gpu-zorvane-worker"
        self.backup = bindir / "gpu-zorvane-worker.bak"
        self.staging = bindir / "gpu-zorvane-worker.new"
        self.marker_path = self.sandbox.root / "var" / "lib" / "gpu-zorvane" / "workerd-update.json"
        self.runtime = self.sandbox.root / "run" / "gpu-zorvane"
        self.runtime.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(PREV_BINARY, self.exe)
        self.exe.chmod(0o755)
        self.builds = {sha256_of(self.exe): PREV_BUILD_ID, signed.sha: NEXT_BUILD_ID}
        self.ctl = SessionController(base / "etc" / "identity",
                                     [{"steps": [await_register(), ack()]}]).start()
        scenario = base / "nvml-scenario.json"
        scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": []}))
        self.env = dict(self.sandbox.env, ZORV_LOG_FORMAT="json",
                        LD_LIBRARY_PATH=str(FAKE_NVML_DIR), ZORV_FAKE_NVML_SCENARIO=str(scenario),
                        ZORV_CONTROLLER_URLS=self.ctl.url, ZORV_DATA_GATEWAY="off")
        self.processes = []
        self.requests = 0

    def stop(self):
        for p in self.processes:
            p.kill()
        self.ctl.stop()
        for p in self.processes:
            assert_no_stall(p.lines)

    def launch(self, prefix=()):
        p = LoggedProcess([*prefix, str(self.exe), "run"], self.env)
        self.processes.append(p)
        return p

    def registrations(self):
        return sum(1 for m in self.ctl.messages() if m.get("type") == "worker:register")

    def start(self, prefix=()):
        """A worker started and registered with the controller."""
        before = self.registrations()
        p = self.launch(prefix)
        self.ctl.wait(lambda evs: self.registrations() > before, 120, "a registration")
        return p

    def send_update(self):
        self.signed.stage(self.runtime / "gpu-zorvane-worker.incoming",
                          self.runtime / "gpu-zorvane-worker.incoming.minisig")
        self.requests += 1
        rid = f"update-{self.requests}"
        self.ctl.act(command("cmd:host_update", rid, {}))
        return rid

    def answer(self, rid, timeout=180):
        frame = self.ctl.wait(lambda evs: next((e for e in evs if e.get("event") == "frame" and
                                                f'"{rid}"' in e.get("text", "")), None),
                              timeout, f"the answer to {rid}")
        return json.loads(frame["text"])["payload"]

    def marker(self):
        return json.loads(self.marker_path.read_text())

    def build_of_exe(self):
        """The build id of the executable when it is one of the two whole builds, else None."""
        return self.builds.get(sha256_of(self.exe))

    def assert_runs(self, what):
        build = self.build_of_exe()
        assert build, f"{what}: the executable is no whole build ({self.exe.stat().st_size} bytes)"
        r = subprocess.run([str(self.exe), "--version"], capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, f"{what}: --version ended with {r.returncode}: {r.stderr[-500:]}"
        assert r.stdout.strip() == f"gpu-zorvane-worker {build}", (what, r.stdout)
        return build

    def seed_third_start(self):
        """Two starts of the fresh update inside the window already: the next start is the third
        and decides the rollback."""
        marker = self.marker()
        assert marker["state"] == "fresh", marker
        now = int(time.time() * 1000)
        marker["boots"] = [now - 2000, now - 1000]
        self.marker_path.write_text(json.dumps(marker))

    def rollback_start(self, what):
        """A start that is the third of a fresh update: it rolls back and exits 70, or refuses the
        backup and goes on (then it is stopped). Returns "restored" or "refused"."""
        p = self.launch()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if p.proc.poll() is not None:
                assert p.proc.returncode == ROLLBACK_EXIT, \
                    f"{what}: exit {p.proc.returncode}\n" + "\n".join(p.lines[-20:])
                assert any("rolled back a crash-looping self-update" in x for x in p.lines)
                return "restored"
            if any(REFUSED_LINE in x for x in p.lines):
                p.kill()
                return "refused"
            time.sleep(0.01)
        raise AssertionError(f"{what}: the third start neither rolled back nor refused:\n"
                             + "\n".join(p.lines[-20:]))


@pytest.fixture(scope="module")
def probation(tmp_path_factory, signed_next):
    """Update 1 done in restart mode: the next build in place on probation, the previous one as
    its backup. Its files and marker are kept, to be put back before each case."""
    base = tmp_path_factory.mktemp("probation")
    size = os.path.getsize(PREV_BINARY) + os.path.getsize(NEXT_BINARY)
    # The executable, its backup, the staging file and the backup being written at once.
    with tmpfs(base / "bin", 2 * size + 64 * MIB) as bindir:
        node = RestartNode(base, bindir, signed_next)
        try:
            node.start()
            rid = node.send_update()
            seen_staging = wait_until(lambda: node.staging.exists() and time.monotonic(),
                                      "the staging file", timeout=180, step=0.001)
            swapped = wait_until(lambda: not node.staging.exists() and time.monotonic(),
                                 "the swap", timeout=180, step=0.001)
            assert node.answer(rid)["success"] is True
            assert node.processes[-1].wait_exit(30) == 0
            assert node.build_of_exe() == NEXT_BUILD_ID
            marker = node.marker()
            assert marker["state"] == "fresh" and marker["boots"] == []
            node.window = swapped - seen_staging
            node.settled_marker = node.marker_path.read_text()
            yield node
        finally:
            node.stop()


def put_back(node):
    """The state right after update 1: next build in place, previous build as the backup."""
    for leftover in node.bindir.iterdir():
        leftover.unlink()
    shutil.copyfile(node.signed.binary, node.exe)
    shutil.copyfile(PREV_BINARY, node.backup)
    node.exe.chmod(0o755)
    node.backup.chmod(0o755)
    node.marker_path.write_text(node.settled_marker)


def test_a_backup_that_is_not_the_recorded_one_is_refused(probation):
    node = probation
    put_back(node)
    # What a kill while the backup was written used to leave: its first 315,392 bytes.
    with open(node.backup, "r+b") as f:
        f.truncate(315392)
    node.seed_third_start()
    decided = node.rollback_start("a cut-short backup")
    assert node.assert_runs(f"after the third start ({decided})") == NEXT_BUILD_ID
    assert decided == "refused"
    refused = next(json.loads(x) for x in node.processes[-1].lines if REFUSED_LINE in x)
    assert refused["level"] == "ERROR"
    assert refused["fields"]["error"] == (
        f"rollback backup {node.backup} is 315392 bytes, not the "
        f"{os.path.getsize(PREV_BINARY)} recorded; the executable stays in place")
    assert node.marker()["state"] == "rolled_back"
    assert os.path.getsize(node.backup) == 315392


def test_kills_during_a_second_update_on_probation_leave_a_whole_build(probation):
    """The worker on probation after update 1 gets update 2 and is killed at spread moments of
    it (from the staging file's appearance to well past the swap); then a start that is the third of
    the probation decides the rollback. Each time the executable is one of the two builds and
    runs."""
    node = probation
    outcomes = []
    for trial in range(KILL_TRIALS):
        what = f"trial {trial}"
        put_back(node)
        worker = node.start()
        node.send_update()
        wait_until(node.staging.exists, f"{what}: the staging file", timeout=180, step=0.001)
        delay = node.window * 1.8 * (trial + 0.5) / KILL_TRIALS
        time.sleep(delay)
        worker.proc.send_signal(signal.SIGKILL)
        worker.wait_exit(30)
        after_kill = node.build_of_exe()
        assert after_kill, f"{what}: killed {delay:.3f} s in, the executable is no whole build"
        node.seed_third_start()
        decided = node.rollback_start(what)
        settled = node.assert_runs(f"{what}, killed {delay:.3f} s in, after the third start "
                                   f"({decided})")
        outcomes.append((round(delay, 3), NAMES[after_kill], decided, NAMES[settled]))
    print(f"\nkills over a swap window of {node.window:.2f} s: (delay, build after the kill, third "
          f"start, build after it): {outcomes}")
    # The kills reached both sides of update 2's marker: before it the third start returns to
    # update 1's backup (the previous build), after it to update 2's (the next build).
    assert {o[3] for o in outcomes} == {"prev", "next"}, outcomes


@pytest.mark.parametrize("room", ["less than the new binary", "the new binary, not the backup"])
def test_a_disk_without_room_refuses_the_update_and_keeps_it_as_it_was(tmp_path, signed_next,
                                                                       room):
    prev, nxt = os.path.getsize(PREV_BINARY), os.path.getsize(NEXT_BINARY)
    free = 64 * MIB if room.startswith("less") else nxt + 64 * MIB
    with tmpfs(tmp_path / "bin", prev + free) as bindir:
        node = RestartNode(tmp_path, bindir, signed_next)
        try:
            worker = node.start()
            before = free_bytes(bindir)
            rid = node.send_update()
            answer = node.answer(rid)
            assert answer["success"] is False, answer
            left = sorted((p.name, p.stat().st_size) for p in bindir.iterdir())
            assert left == [("gpu-zorvane-worker", prev)], (answer, left)
            assert free_bytes(bindir) == before, (answer, free_bytes(bindir), before)
            need = -(-nxt // 4096) * 4096 + -(-prev // 4096) * 4096
            assert answer["error"] == (
                f"not enough free space in {os.path.realpath(bindir)} for the update: it needs "
                f"{need} bytes (new binary {nxt}, rollback backup {prev}), {before} bytes are "
                f"free"), answer
            assert not node.marker_path.exists()
            time.sleep(1)
            assert worker.proc.poll() is None, "\n".join(worker.lines[-20:])
            assert node.assert_runs("after the refusal") == PREV_BUILD_ID
        finally:
            node.stop()


def strace_children(pid):
    children = set()
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        children.update(int(c) for c in (task / "children").read_text().split())
    return children


def test_the_new_binary_is_on_probation_the_instant_it_is_in_place(tmp_path, signed_next):
    """Every rename the worker makes returns 200 ms late (strace delays it), long enough to kill
    the worker right after the new binary was renamed over the executable: the marker written by
    then already puts it on probation with its backup, and the node rolls back a crash loop."""
    if not shutil.which("strace"):
        pytest.fail("strace is not installed (scripts/install-deps test)")
    size = os.path.getsize(PREV_BINARY) + os.path.getsize(NEXT_BINARY)
    with tmpfs(tmp_path / "bin", 2 * size + 64 * MIB) as bindir:
        node = RestartNode(tmp_path, bindir, signed_next)
        try:
            renames = "rename,renameat,renameat2"
            tracer = node.start(("strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null",
                                 "-e", f"trace={renames}",
                                 "-e", f"inject={renames}:delay_exit=200000"))
            node.send_update()
            wait_until(node.staging.exists, "the staging file", timeout=180, step=0.005)
            # Renamed over the executable: the tracer holds the call from here.
            wait_until(lambda: not node.staging.exists(), "the swap", timeout=180, step=0.005)
            marker = node.marker() if node.marker_path.exists() else None
            for pid in strace_children(tracer.proc.pid):
                os.kill(pid, signal.SIGKILL)
            tracer.wait_exit(30)
            assert node.build_of_exe() == NEXT_BUILD_ID
            assert marker and marker["state"] == "fresh" and marker["version"] == NEXT_BUILD_ID, \
                f"the new binary was in place without probation: marker {marker}"
            assert marker["backup"] == {"size": os.path.getsize(PREV_BINARY),
                                        "sha256": sha256_of(PREV_BINARY)}
            assert sha256_of(node.backup) == marker["backup"]["sha256"]
            # The next starts count against the marker: the third rolls back to the backup.
            node.seed_third_start()
            assert node.rollback_start("after the kill at the swap") == "restored"
            assert node.assert_runs("after the rollback") == PREV_BUILD_ID
        finally:
            node.stop()
