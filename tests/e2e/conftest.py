"""Shared fixtures: the worker binary and a sandboxed environment for it."""
import fcntl
import hashlib
import json
import os
import pathlib
import random
import selectors
import signal
import socket
import subprocess
import time

import pytest

BINARY = os.environ.get("ZORV_WORKER_BINARY")

# Workers of the sanitized test build watch their runtime threads and log this line, with the
# stack, when one is held past the threshold; any such line fails the test (other builds ignore
# the variable).
STALL_THRESHOLD_MS = "200"
STALL_LINE = "runtime thread stalled"
# A LAN search of enrollment collects announces for its whole window (5 s otherwise). Long
# enough for a controller on a loaded machine to answer within it.
DISCOVERY_WINDOW_MS = "2000"
# Room for the log of a whole test at debug between two reads (the system's default maximum).
STDERR_PIPE_BYTES = 1 << 20


# Variables the worker reads that describe the host the tests run on, not the test: the cache
# variables name a user's caches, and systemd's pair would have the worker notify whatever
# supervises the test run. A test that needs one sets it.
HOST_VARIABLES = ("NODE_ID", "NODE_LABELS", "NODE_DISPLAY_NAME", "HF_HOME", "HF_HUB_CACHE",
                  "DISCOVERY_ENABLED", "NOTIFY_SOCKET", "INVOCATION_ID")


def describe_stall(line):
    """A stall line as short lines: its figures, then one frame a line (a log line of one long
    stack is cut short by what shows a failure)."""
    try:
        fields = json.loads(line)["fields"]
    except (ValueError, KeyError, TypeError):
        return line
    figures = ", ".join(f"{k} {fields[k]}" for k in ("thread", "held_ms", "on_cpu_ms",
                                                     "threshold_ms") if k in fields)
    return figures + "\n" + str(fields.get("stack", "")).rstrip()


def assert_no_stall(lines, what="worker"):
    stalls = [line for line in lines if STALL_LINE in line]
    if stalls:
        raise AssertionError(f"{what} stalled a runtime thread:\n"
                             + "\n".join(describe_stall(s) for s in stalls))


@pytest.fixture(scope="session", autouse=True)
def own_home(tmp_path_factory):
    """An empty home of the run's own for this process and every tool it runs (docker, curl,
    python): what the host's home holds (~/.docker/config.json, ~/.curlrc, caches) plays no part."""
    home = tmp_path_factory.mktemp("home")
    names = ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")
    saved = {name: os.environ.get(name) for name in names}
    os.environ["HOME"] = str(home)
    for name in names[1:]:
        os.environ.pop(name, None)
    yield home
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


@pytest.fixture(scope="session")
def worker_binary():
    if not BINARY or not os.access(BINARY, os.X_OK):
        pytest.fail("ZORV_WORKER_BINARY must name the built gpu-zorvane-worker (run through ctest)")
    return BINARY


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def sandbox(tmp_path):
    """An environment whose fixed host paths, HOME and manifest live under tmp_path."""
    return make_sandbox(tmp_path)


def make_sandbox(tmp_path):
    """The sandbox fixture's body, for fixtures of a wider scope."""
    root = tmp_path / "root"
    home = tmp_path / "home"
    root.mkdir()
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ZORV_") and k not in HOST_VARIABLES}
    env.update({
        "ZORV_TEST_ROOT": str(root),
        "HOME": str(home),
        "ZORV_MANIFEST_PATH": str(tmp_path / "etc" / "manifest.json"),
        "ZORV_IDENTITY_DIR": str(tmp_path / "etc" / "identity"),
        "ZORV_WORKER_HEALTH_PORT": "0",
        # An unenrolled worker searches the LAN: on a port of its own, not the machine's.
        "ZORV_DISCOVERY_PORT": str(free_udp_port()),
        "ZORV_TEST_STALL_MS": STALL_THRESHOLD_MS,
    })
    return Sandbox(tmp_path, root, env)


class Sandbox:
    def __init__(self, path, root, env):
        self.path = path
        self.root = root
        self.env = env

    @property
    def lock_path(self):
        return self.root / "run" / "lock" / "gpu-zorvane-worker.lock"


def run(binary, args, env, stdin=b"", timeout=60):
    r = subprocess.run([binary, *args], env=env, input=stdin, capture_output=True,
                       timeout=timeout)
    assert_no_stall(r.stderr.decode("utf-8", "replace").split("\n"), " ".join(args))
    return r


class RunningWorker:
    """A `run` process whose standard error is read line by line."""

    def __init__(self, binary, env, args=("run",)):
        self.proc = subprocess.Popen([binary, *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Standard error is read only while a test waits for a line: a pipe of the default 64 KiB
        # would fill up between waits and the worker would drop lines a test looks for.
        fcntl.fcntl(self.proc.stderr.fileno(), fcntl.F_SETPIPE_SZ, STDERR_PIPE_BYTES)
        self.lines = []
        self._buf = b""

    def _take_lines(self, needle):
        """Moves the complete lines read so far into `lines`, up to the first with `needle`."""
        while b"\n" in self._buf:
            raw, self._buf = self._buf.split(b"\n", 1)
            line = raw.decode("utf-8", "replace")
            self.lines.append(line)
            if needle in line:
                return line
        return None

    def wait_for(self, needle, timeout=30):
        """Reads stderr until a line contains `needle`; returns that line."""
        deadline = time.monotonic() + timeout
        for line in self.lines:
            if needle in line:
                return line
        # Lines that came in one read with an earlier match are here, not in the pipe: a worker
        # that has gone quiet would never show them otherwise.
        found = self._take_lines(needle)
        if found is not None:
            return found
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stderr, selectors.EVENT_READ)
        try:
            while time.monotonic() < deadline:
                if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                    continue
                chunk = os.read(self.proc.stderr.fileno(), 65536)
                if not chunk:
                    break
                self._buf += chunk
                found = self._take_lines(needle)
                if found is not None:
                    return found
        finally:
            sel.close()
        raise AssertionError(f"no line with {needle!r} within {timeout}s; got {self.lines!r}")

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        rest = (self._buf + err).decode("utf-8", "replace")
        self.lines.extend(line for line in rest.split("\n") if line)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        if self.proc.stderr and not self.proc.stderr.closed:
            _, err = self.proc.communicate()
            rest = (self._buf + (err or b"")).decode("utf-8", "replace")
            self._buf = b""
            self.lines.extend(line for line in rest.split("\n") if line)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


# Ports a test names for a listener the worker opens later. A port the kernel handed out for a
# bind to port 0 goes back to the pool it draws ephemeral ports from (binds to port 0, outgoing
# connections) and may be taken by another test before the worker binds it. These come from below
# that range instead, and each is held by a lock file for the rest of this pytest process, so that
# files running beside each other never name the same one.
PORT_LOCKS = pathlib.Path("/tmp/zorv-e2e-ports")
LOWEST_PORT = 20000
_held_ports = []


def _ephemeral_low():
    try:
        return int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    # As a listener binds it: every address, with SO_REUSEADDR.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("", port))
        except OSError:
            return False
    return True


def free_port():
    """A TCP port no listener holds, reserved for this process."""
    PORT_LOCKS.mkdir(mode=0o777, exist_ok=True)
    band = range(LOWEST_PORT, max(LOWEST_PORT + 1000, _ephemeral_low()))
    offset = random.randrange(len(band))
    for i in range(len(band)):
        port = band[(offset + i) % len(band)]
        fd = os.open(PORT_LOCKS / str(port), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            # Per open file: a second pick of the same port in this process fails here too.
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        if not _bindable(port):
            os.close(fd)
            continue
        _held_ports.append(fd)
        return port
    raise AssertionError(f"no free TCP port in {band}")


def wait_until(predicate, what, timeout=30, step=0.02):
    """The predicate's first true value, polled every `step` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not seen within {timeout}s")
        time.sleep(step)


def started_workers(binary):
    """A fixture's body: starts workers of `binary`, kills them at the end and checks that none
    logged a stall."""
    started = []

    def start(env, args=("run",)):
        w = RunningWorker(binary, env, args)
        started.append(w)
        return w

    yield start
    for w in started:
        w.kill()
    for w in started:
        assert_no_stall(w.lines)


@pytest.fixture
def start_worker(worker_binary):
    yield from started_workers(worker_binary)
