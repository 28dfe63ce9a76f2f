"""The hand-over replacement's start-up and the crash-loop rollback, with the real binary.

The old generation is played by tests/support/handover_peer.py (it holds the node lock and writes
the prepared record), systemd's notification socket by tests/support/notify_listener.py.
"""
import fcntl
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import free_port, sha256_of, wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "controller"))

from session_script import SessionController, ack, await_register  # noqa: E402

SUPPORT = pathlib.Path(__file__).resolve().parent.parent / "support"
FAKE_NVML_DIR = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", "")) / "tests" / "fakes" / "nvml"
NEXT_BINARY = os.environ.get("ZORV_WORKER_NEXT_BINARY")
NEXT_BUILD_ID = os.environ.get("ZORV_NEXT_BUILD_ID")
GENERATION = "0123456789abcdef0123456789abcdef"
TOKEN = "ab" * 32
NOT_MATCHING = "handover authorization does not match the live lock holder and replacement"


class OldGeneration:
    """handover_peer.py node-lock: the lock holder with its prepared record."""

    def __init__(self, sandbox, gateway_port, digest, **record):
        args = [sys.executable, str(SUPPORT / "handover_peer.py"), "node-lock",
                str(sandbox.lock_path), "--record", str(runtime_dir(sandbox)),
                "--generation", GENERATION, "--token", TOKEN, "--gateway-port", str(gateway_port),
                "--digest", digest]
        for key, value in record.items():
            args += [f"--{key.replace('_', '-')}", str(value)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode().split()
        assert line[0] == "ready", line
        self.pid = int(line[1])

    def exit(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def runtime_dir(sandbox):
    return sandbox.root / "run" / "gpu-zorvane"


def record_of(sandbox):
    try:
        return json.loads((runtime_dir(sandbox) / "worker-handover.json").read_text())
    except (FileNotFoundError, ValueError):
        return None


def replacement_env(env, old, gateway_port):
    return dict(env, ZORV_HANDOVER_GENERATION=GENERATION, ZORV_HANDOVER_TOKEN=TOKEN,
                ZORV_HANDOVER_GATEWAY_PORT=str(gateway_port), ZORV_HANDOVER_OLD_PID=str(old))


@pytest.fixture
def old_generations():
    made = []

    def make(*args, **kwargs):
        o = OldGeneration(*args, **kwargs)
        made.append(o)
        return o

    yield make
    for o in made:
        o.kill()


@pytest.fixture
def worker_env(sandbox):
    lib = FAKE_NVML_DIR / "libnvidia-ml.so.1"
    if not lib.exists():
        pytest.fail(f"the fake NVML library is not built at {lib}")
    scenario = sandbox.path / "nvml-scenario.json"
    scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": []}))
    return dict(sandbox.env, ZORV_LOG_FORMAT="json", LD_LIBRARY_PATH=str(FAKE_NVML_DIR),
                ZORV_FAKE_NVML_SCENARIO=str(scenario))


@pytest.fixture
def notify_listener(sandbox):
    address = str(sandbox.path / "notify.sock")
    log = sandbox.path / "notify.jsonl"
    proc = subprocess.Popen([sys.executable, str(SUPPORT / "notify_listener.py"), address, "close",
                             str(log)], stdout=subprocess.PIPE)
    assert proc.stdout.readline().strip() == b"ready"

    def received():
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    yield address, received
    proc.kill()
    proc.wait()


def test_a_named_port_is_kept_from_other_processes():
    # The replacement's gateway port is named before the replacement binds it: meanwhile neither a
    # bind to port 0 nor a test of another file beside this one may take it.
    port = free_port()
    low, high = map(int, pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    assert not low <= port <= high, port
    other = subprocess.run(
        [sys.executable, "-c", "import conftest; print([conftest.free_port() for _ in range(200)])"],
        cwd=pathlib.Path(__file__).resolve().parent, capture_output=True, text=True, timeout=60)
    assert other.returncode == 0, other.stderr
    assert port not in json.loads(other.stdout)


def test_replacement_claims_becomes_ready_and_completes_when_the_old_generation_exits(
        sandbox, worker_binary, worker_env, notify_listener, old_generations, start_worker):
    ctl = SessionController(sandbox.path / "etc" / "identity",
                            [{"steps": [await_register(), ack()]}]).start()
    try:
        # The data gateway has its credentials, so it binds as soon as the agent starts.
        identity = sandbox.path / "etc" / "identity"
        leaf = ctl.ctl.pki.server()
        (identity / "data_gateway_key.pem").write_text(leaf.key_pem)
        (identity / "data_gateway_cert.pem").write_text(leaf.cert_pem +
                                                         ctl.ctl.pki.intermediate.cert_pem)
        (identity / "data_token").write_text("data-tok\n")
        gateway_port = free_port()
        old = old_generations(sandbox, gateway_port, sha256_of(worker_binary))
        address, received = notify_listener
        env = replacement_env(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, NOTIFY_SOCKET=address),
                              old.pid, gateway_port)
        w = start_worker(env)

        bound = json.loads(w.wait_for('"data gateway listening on https://0.0.0.0"'))
        assert bound["fields"]["port"] == gateway_port
        claim = runtime_dir(sandbox) / "worker-handover.claim"
        assert claim.read_text() == f"{w.proc.pid}\n"
        assert claim.stat().st_mode & 0o777 == 0o600
        ready = wait_until(lambda: (r := record_of(sandbox)) and
                           r["state"] == "replacement_ready" and r, "replacement_ready")
        assert ready["replacementPid"] == w.proc.pid
        assert ready["token"] == TOKEN

        # Registration presents the hand-over it belongs to.
        register = ctl.wait_message("worker:register")["payload"]
        assert register["handoverGeneration"] == GENERATION
        assert register["handoverPreviousGatewayPort"] == 8300
        assert register["handoverStartedAtMs"] == ready["createdAtMs"]
        # The old generation still holds the lock: the replacement keeps waiting.
        assert record_of(sandbox)["state"] == "replacement_ready"
        assert claim.exists()

        old.exit()
        done = wait_until(lambda: (r := record_of(sandbox)) and r["state"] == "complete" and r,
                          "complete", timeout=10)
        assert done["token"] == "" and done["expiresAtMs"] == 0
        assert done["replacementPid"] == w.proc.pid
        assert not claim.exists()
        assert (sandbox.lock_path).read_text() == f"{w.proc.pid}\n"
        sent = received()
        main_pid = {"text": f"MAINPID={w.proc.pid}\nSTATUS=Worker handover generation active",
                    "fds": 0}
        assert main_pid in sent
        assert sent[sent.index(main_pid) + 1] == {"text": "BARRIER=1", "fds": 1}
        # The router's status line after the acknowledgement may come later than the hand-over.
        wait_until(lambda: {"text": "STATUS=Protocol compatible; worker connected", "fds": 0}
                   in received(), "the status line")
        assert w.stop() == 0
    finally:
        ctl.stop()


def expect_refusal(start_worker, env, text):
    w = start_worker(env)
    _, err = w.proc.communicate(timeout=60)
    assert w.proc.returncode == 1, err
    lines = [line for line in err.decode().splitlines() if line.startswith("[worker] ")]
    assert lines and lines[-1].endswith(": " + text), lines
    return lines[-1]


def test_replacement_refuses_a_handover_that_is_not_the_live_one(
        sandbox, worker_binary, worker_env, old_generations, start_worker):
    digest = sha256_of(worker_binary)
    port = free_port()

    # Nobody holds the node lock: the lock taken for the check is let go again.
    line = expect_refusal(start_worker, replacement_env(worker_env, 4242, port),
                          "handover replacement started without a live lock holder")
    assert line == (f"[worker] cannot acquire the gpu-zorvane-worker node lock at "
                    f"{sandbox.lock_path}: handover replacement started without a live lock holder")
    with open(sandbox.lock_path, "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)

    cases = [
        ("expired", {"digest": digest, "expires_in_ms": -1000}),
        ("already claimed", {"digest": digest, "state": "claimed"}),
        ("another binary", {"digest": "f" * 64}),
    ]
    for name, record in cases:
        digest_for = record.pop("digest")
        old = old_generations(sandbox, port, digest_for, **record)
        before = record_of(sandbox)
        expect_refusal(start_worker, replacement_env(worker_env, old.pid, port), NOT_MATCHING)
        assert record_of(sandbox) == before, name
        assert not (runtime_dir(sandbox) / "worker-handover.claim").exists(), name
        old.exit()

    # A claim file left by a replacement killed in the middle of its claim: the record is still
    # prepared, and no second replacement may take it.
    old = old_generations(sandbox, port, digest)
    claim = runtime_dir(sandbox) / "worker-handover.claim"
    fd = os.open(claim, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, b"999999\n")
    os.close(fd)
    env = replacement_env(dict(worker_env, ZORV_DATA_GATEWAY="off"), old.pid, port)
    expect_refusal(start_worker, env, "handover authorization was already claimed: File exists")
    assert record_of(sandbox)["state"] == "prepared"
    assert claim.read_text() == "999999\n"
    claim.unlink()

    # A second replacement for a hand-over that the first one has claimed.
    first = start_worker(env)
    wait_until(lambda: (r := record_of(sandbox)) and r["state"] == "claimed", "the first claim")
    expect_refusal(start_worker, env, NOT_MATCHING)
    assert claim.read_text() == f"{first.proc.pid}\n"
    assert record_of(sandbox)["replacementPid"] == first.proc.pid
    assert first.stop() == 0


def write_marker(path, marker):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(marker, indent=2))


def test_crash_looping_update_is_rolled_back_on_its_third_start(sandbox, worker_binary,
                                                                 worker_env):
    if not NEXT_BINARY or not os.access(NEXT_BINARY, os.X_OK):
        pytest.fail("ZORV_WORKER_NEXT_BINARY must name the built gpu-zorvane-worker-next")
    bindir = sandbox.path / "bin"
    bindir.mkdir()
    exe = bindir / "gpu-zorvane-worker"
    backup = bindir / "gpu-zorvane-worker.bak"
    shutil.copyfile(worker_binary, exe)
    shutil.copyfile(NEXT_BINARY, backup)
    exe.chmod(0o755)
    backup.chmod(0o755)
    backup_digest = sha256_of(backup)
    version = "20250301120000-0123456789abcdef0123456789abcdef01234567"
    marker = sandbox.root / "var" / "lib" / "gpu-zorvane" / "workerd-update.json"
    write_marker(marker, {"state": "fresh", "version": version,
                          "updated_at_ms": int(time.time() * 1000), "boots": [],
                          "rolled_back": False, "rollback_reason": None})
    env = dict(worker_env, ZORV_DATA_GATEWAY="off")

    def one_shot(*args):
        return subprocess.run([str(exe), *args], env=env, capture_output=True, timeout=60)

    def start_and_stop():
        proc = subprocess.Popen([str(exe), "run"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            for raw in proc.stderr:
                if b'"worker starting"' in raw:
                    break
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return proc.returncode

    # One-shot commands are no starts of the agent.
    before = marker.read_bytes()
    assert one_shot("--version").returncode == 0
    assert one_shot("enroll").returncode == 1
    assert marker.read_bytes() == before

    assert start_and_stop() == 0
    assert start_and_stop() == 0
    assert len(json.loads(marker.read_text())["boots"]) == 2
    third = one_shot("run")
    assert third.returncode == 70, third.stderr
    warned = [json.loads(line) for line in third.stderr.decode().splitlines()
              if "rolled back a crash-looping self-update" in line]
    reason = f"3 restarts within 120s of update to {version}"
    assert warned and warned[0]["fields"]["reason"] == reason
    assert warned[0]["level"] == "WARN" and warned[0]["target"] == "gpu_zorvane_worker"

    # The backup is the binary again, and it is the other build.
    assert not backup.exists()
    assert sha256_of(exe) == backup_digest
    assert one_shot("--version").stdout.decode().strip() == f"gpu-zorvane-worker {NEXT_BUILD_ID}"
    rolled = json.loads(marker.read_text())
    assert rolled["state"] == "rolled_back" and rolled["rolled_back"] is True
    assert rolled["rollback_reason"] == reason
    assert list(rolled) == ["state", "version", "updated_at_ms", "boots", "rolled_back",
                            "rollback_reason"]

    # The restored binary starts normally and leaves the marker as it is.
    settled = marker.read_bytes()
    assert start_and_stop() == 0
    assert marker.read_bytes() == settled
