"""Enrollment with the real binary against the test controller: `enroll` with a token, and a worker
without identity that enrolls by LAN approval, then connects and registers."""
import json
import os
import pathlib
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

from conftest import DISCOVERY_WINDOW_MS, assert_no_stall

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "controller"))

import pki  # noqa: E402
from session_script import SessionController, ack, await_register  # noqa: E402

FAKE_NVML_DIR = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", "")) / "tests" / "fakes" / "nvml"
AWAITING = '{"status":"healthy","mode":"awaiting_enrollment"}'


@pytest.fixture
def worker_env(sandbox):
    scenario = sandbox.path / "nvml-scenario.json"
    scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": []}))
    return dict(sandbox.env, ZORV_LOG_FORMAT="json", LD_LIBRARY_PATH=str(FAKE_NVML_DIR),
                ZORV_FAKE_NVML_SCENARIO=str(scenario), ZORV_DATA_GATEWAY="off",
                ZORV_MACHINE_ID_FILE=str(sandbox.path / "machine-id"),
                ZORV_TEST_DISCOVERY_WINDOW_MS=DISCOVERY_WINDOW_MS)


@pytest.fixture
def controller():
    made = []

    def make(**kwargs):
        c = SessionController(None, [{"steps": [await_register(), ack()]}], enroll=True,
                              **kwargs).start()
        made.append(c)
        return c

    yield make
    for c in made:
        c.stop()


def identity_dir(sandbox):
    return sandbox.path / "etc" / "identity"


def enroll(binary, env, controller_url, token, stdin=True):
    args = [binary, "enroll", "--controller", controller_url]
    if stdin:
        args.append("--token-stdin")
        r = subprocess.run(args, env=env, input=(token + "\n").encode(), capture_output=True,
                           timeout=60)
    else:
        r = subprocess.run(args + ["--token", token], env=env, capture_output=True, timeout=60)
    assert_no_stall(r.stderr.decode("utf-8", "replace").split("\n"), "enroll")
    return r


def assert_private_identity(d):
    for name in ("identity.json", "key.pem", "cert.pem", "ca.pem"):
        st = (d / name).stat()
        assert stat.S_IMODE(st.st_mode) == 0o600, name
    assert stat.S_IMODE(d.stat().st_mode) == 0o700


def test_enroll_with_a_token_then_run_registers(worker_binary, worker_env, sandbox, controller,
                                                start_worker):
    ctl = controller()
    address = f"wss://127.0.0.1:{ctl.port}"
    r = enroll(worker_binary, worker_env, address, ctl.ctl.enroll_token)
    assert r.returncode == 0, r.stderr
    d = identity_dir(sandbox)
    assert r.stdout.decode() == (
        f"[worker] enrolling against {address} ...\n"
        f"[worker] enrolled. Identity persisted under {d}. Start the daemon with "
        "`gpu-zorvane-worker`.\n")
    assert_private_identity(d)
    meta = json.loads((d / "identity.json").read_text())
    assert meta["worker_id"] == "worker-test-1" and meta["spki_pin"] == ctl.ctl.pin
    assert meta["controller_url"] == f"wss://127.0.0.1:{ctl.port}/ws/worker"

    # Enrolled already: nothing is replaced, whatever the token; one line, as a success is, that
    # names the controller, and the service's restart once its unit is installed.
    before = (d / "cert.pem").read_text()
    unit = sandbox.root / "usr" / "local" / "lib" / "systemd" / "system" / "gpu-zorvane-worker.service"
    kept = f"[worker] already enrolled with {address}; keeping the persisted identity under {d}. "
    elsewhere = (f"[worker] already enrolled with {address}, not wss://other:8443; keeping the "
                 f"persisted identity under {d}. To move this node, stop the worker, move {d} "
                 "aside and enroll again.\n")
    for installed, controller_url, line in [
            (False, address, kept + "Start the daemon with `gpu-zorvane-worker`.\n"),
            (True, address, kept + "Restart the service with `systemctl restart gpu-zorvane-worker`.\n"),
            (True, "wss://other:8443", elsewhere)]:
        if installed:
            unit.parent.mkdir(parents=True, exist_ok=True)
            unit.write_text("[Service]\n")
        again = enroll(worker_binary, worker_env, controller_url, "zorv_enrl_bad", stdin=False)
        assert again.returncode == 0
        assert again.stdout.decode() == line
        assert (d / "cert.pem").read_text() == before
    unit.unlink()

    w = start_worker(worker_env)
    register = ctl.wait_message("worker:register", timeout=60)
    assert register["payload"]
    assert w.stop() == 0


@pytest.mark.parametrize("token,text", [
    ("zorv_enrl_" + "A" * 86, "wrong length"),
    ("zorv_enrl_" + "A" * 88, "wrong length"),
    ("zorv_enrl_" + "A" * 43 + "x" + "B" * 43, "missing separator"),
    ("zorv_enrl_" + "A" * 43 + "_" + "B" * 42 + "=", "non-base64url content"),
    ("zorv-enrl_" + "A" * 43 + "_" + "B" * 43, "missing zorv_enrl_ prefix"),
])
def test_malformed_tokens_are_refused(worker_binary, worker_env, sandbox, token, text):
    for stdin in (True, False):
        r = enroll(worker_binary, worker_env, "wss://127.0.0.1:1", token, stdin=stdin)
        assert r.returncode == 1
        assert r.stderr.decode().endswith(f"[worker] enrollment token malformed: {text}\n")
    assert not identity_dir(sandbox).exists()


def test_a_token_for_another_ca_writes_nothing(worker_binary, worker_env, sandbox, controller):
    ctl = controller()
    other_pin = pki.Pki.create().root.pin
    token = ctl.ctl.enroll_token[:-43] + other_pin
    r = enroll(worker_binary, worker_env, f"wss://127.0.0.1:{ctl.port}", token)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("[worker] tls: "), r.stderr
    assert not (identity_dir(sandbox) / "identity.json").exists()


def health(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        got = b""
        while chunk := s.recv(4096):
            got += chunk
    return got.split(b"\r\n\r\n", 1)[1].decode()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_lan_approval_enrolls_persists_connects_and_registers(worker_env, sandbox, controller,
                                                              start_worker):
    port = free_udp_port()
    ctl = controller(announce_port=port, enrollment_mode="approval")
    env = dict(worker_env, ZORV_DISCOVERY_PORT=str(port))
    w = start_worker(env)
    listening = json.loads(w.wait_for('"health endpoint listening"'))
    health_port = listening["fields"]["port"]
    w.wait_for('"LAN enrollment is awaiting administrator approval"', timeout=60)
    assert health(health_port) == AWAITING
    w.wait_for('"LAN enrollment accepted and persisted"', timeout=60)
    assert_private_identity(identity_dir(sandbox))
    ctl.wait_message("worker:register", timeout=60)
    assert health(health_port) == '{"status":"healthy","mode":"worker"}'
    paths = [e["path"] for e in ctl.events if e.get("event") == "enroll_request"]
    assert paths == ["/enroll/discovery", "/enroll/requests/req-1/claim",
                     "/enroll/requests/req-1/claim"]
    assert w.stop() == 0


def messages(worker):
    out = []
    for line in worker.lines:
        try:
            out.append(json.loads(line)["fields"]["message"])
        except (ValueError, KeyError):
            pass
    return out


def test_refused_certificate_reenrolls_from_the_local_token(worker_binary, worker_env, sandbox,
                                                            start_worker):
    ctl = SessionController(None, [
        {"steps": [await_register(), {"close": {"code": 4401, "reason": "revoked"}}]},
        {"steps": [await_register(), ack()]}], enroll=True).start()
    try:
        assert enroll(worker_binary, worker_env, f"wss://127.0.0.1:{ctl.port}",
                      ctl.ctl.enroll_token).returncode == 0
        before = (identity_dir(sandbox) / "cert.pem").read_text()
        token_file = sandbox.path / "enroll-token"
        token_file.write_text(ctl.ctl.enroll_token + "\n")
        w = start_worker(dict(worker_env, ZORV_SELF_ENROLL_FILE=str(token_file)))
        w.wait_for('"local worker re-enrolled; reconnecting with the replacement certificate"',
                   timeout=60)
        ctl.wait(lambda evs: sum(e.get("event") == "connected" for e in evs) >= 2, 60,
                 "a second connection")
        ctl.wait_message("worker:register", conn=2, timeout=60)
        assert (identity_dir(sandbox) / "cert.pem").read_text() != before
        assert w.stop() == 0
        assert "controller refused the connection" in messages(w)
    finally:
        ctl.stop()


def test_ca_rotation_recovers_with_a_republished_local_token(worker_binary, worker_env, sandbox,
                                                             start_worker):
    old = SessionController(None, [{}], enroll=True).start()
    port = old.port
    try:
        assert enroll(worker_binary, worker_env, f"wss://127.0.0.1:{port}",
                      old.ctl.enroll_token).returncode == 0
    finally:
        old.stop()
    old_pin = json.loads((identity_dir(sandbox) / "identity.json").read_text())["spki_pin"]
    # The controller comes back on the same address with a new CA and publishes a new token.
    new = SessionController(None, [{"steps": [await_register(), ack()]}], enroll=True,
                            port=port).start()
    try:
        assert new.ctl.pin != old_pin
        token_file = sandbox.path / "enroll-token"
        token_file.write_text(new.ctl.enroll_token)
        w = start_worker(dict(worker_env, ZORV_SELF_ENROLL_FILE=str(token_file)))
        new.wait_message("worker:register", timeout=60)
        meta = json.loads((identity_dir(sandbox) / "identity.json").read_text())
        assert meta["spki_pin"] == new.ctl.pin
        assert w.stop() == 0
        log = messages(w)
        assert ("the controller does not present the pinned CA \u2014 this identity's trust "
                "anchor is dead") in log
        assert "local worker re-enrolled; reconnecting with the replacement certificate" in log
    finally:
        new.stop()


def test_a_tokenless_refusal_waits_for_an_explicit_token(worker_binary, worker_env, sandbox,
                                                         controller, start_worker):
    port = free_udp_port()
    ctl = controller(announce_port=port, enrollment_mode="automatic", discovery_blocked=True)
    w = start_worker(dict(worker_env, ZORV_DISCOVERY_PORT=str(port)))
    health_port = json.loads(w.wait_for('"health endpoint listening"'))["fields"]["port"]
    w.wait_for('"tokenless LAN enrollment was rejected; waiting for explicit token enrollment"',
               timeout=60)
    explicit = ('{"status":"healthy","mode":"awaiting_enrollment",'
                '"detail":"explicit_token_required"}')
    assert health(health_port) == explicit
    # No further search: the controller hears one query round, and nothing after the refusal.
    refused_at = len([e for e in ctl.events if e.get("event") == "query"])
    time.sleep(3)
    assert len([e for e in ctl.events if e.get("event") == "query"]) == refused_at
    assert health(health_port) == explicit
    # The explicit token arrives while the agent waits; the next start uses it.
    r = enroll(worker_binary, worker_env, f"wss://127.0.0.1:{ctl.port}", ctl.ctl.enroll_token)
    assert r.returncode == 0, r.stderr
    assert w.stop() == 0
    assert "shutting down" not in messages(w)
    w2 = start_worker(dict(worker_env, ZORV_DISCOVERY_PORT=str(port)))
    ctl.wait_message("worker:register", timeout=60)
    assert w2.stop() == 0, "\n".join(w2.lines[-80:])


class ForgedAnnouncer:
    """Answers every discovery query on 127.0.0.1 at `port` with `answer` (a dict, or None for
    silence): what anyone on the LAN can do with a forged source address."""

    def __init__(self, port, answer):
        self.answer = answer
        self.queries = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.1)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            self.queries.append(json.loads(data))
            if self.answer is not None:
                self.sock.sendto(json.dumps(self.answer).encode(), addr)

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        self.sock.close()


class Trap:
    """A TCP listener on `host` that counts the connections made to it."""

    def __init__(self, host):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.accepted += 1
            conn.close()

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        self.sock.close()


FOREIGN_HOST_WARNING = "discovery answer names another host than the listed controller; ignoring it"


def forged_announce(trap, **extra):
    return dict({"v": 2, "kind": "gpuzorvane.announce", "cluster": "default", "host": "127.0.0.2",
                 "mtls_port": trap.port, "spki_pin": "F" * 43, "enrollment_mode": "automatic",
                 "enrollment_expires_at": None}, **extra)


def foreign_host_warning(worker):
    line = json.loads(worker.wait_for(f'"{FOREIGN_HOST_WARNING}"', timeout=60))
    assert line["level"] == "WARN"
    return line["fields"]["listed"], line["fields"]["announced"]


def test_a_forged_directed_answer_redirects_nothing(worker_env, controller, start_worker):
    # The controller the operator listed does not answer on the LAN; a forger answers for it from
    # its address, naming another host. Then the controller's own answer arrives.
    ctl = controller(enrollment_mode="automatic")
    trap = Trap("127.0.0.2")
    forger = ForgedAnnouncer(int(worker_env["ZORV_DISCOVERY_PORT"]), forged_announce(trap))
    try:
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
        assert foreign_host_warning(w) == ("127.0.0.1", "127.0.0.2")
        w.wait_for('"awaiting LAN enrollment"', timeout=60)
        assert forger.queries and forger.queries[0]["directed_to"] == "127.0.0.1"
        assert trap.accepted == 0
        assert not [e for e in ctl.events if e.get("event") == "enroll_request"]
        forger.answer = forged_announce(trap, host="127.0.0.1", mtls_port=ctl.port,
                                        spki_pin=ctl.ctl.pin)
        line = json.loads(w.wait_for('"LAN enrollment accepted and persisted"', timeout=60))
        assert line["fields"]["host"] == "127.0.0.1"
        ctl.wait_message("worker:register", timeout=60)
        assert w.stop() == 0
        assert trap.accepted == 0
    finally:
        forger.stop()
        trap.stop()


def test_a_forged_answer_after_a_ca_replacement_redirects_nothing(worker_binary, worker_env,
                                                                  sandbox, start_worker):
    old = SessionController(None, [{}], enroll=True).start()
    port = old.port
    try:
        assert enroll(worker_binary, worker_env, f"wss://127.0.0.1:{port}",
                      old.ctl.enroll_token).returncode == 0
    finally:
        old.stop()
    before = (identity_dir(sandbox) / "identity.json").read_text()
    # The controller comes back on the same address with a new CA; only a forger answers the
    # worker's directed search for it.
    new = SessionController(None, [{}], enroll=True, port=port,
                            enrollment_mode="automatic").start()
    trap = Trap("127.0.0.2")
    forger = ForgedAnnouncer(int(worker_env["ZORV_DISCOVERY_PORT"]), forged_announce(trap))
    try:
        w = start_worker(worker_env)
        assert foreign_host_warning(w) == ("127.0.0.1", "127.0.0.2")
        w.wait_for('"no directed LAN discovery response from the controller; keeping the existing '
                   'identity"', timeout=60)
        assert w.stop() == 0
        assert trap.accepted == 0
        assert "trying LAN re-enrollment after controller CA replacement" not in messages(w)
        assert not [e for e in new.events if e.get("event") == "enroll_request"]
        assert (identity_dir(sandbox) / "identity.json").read_text() == before
    finally:
        forger.stop()
        trap.stop()
        new.stop()


@pytest.mark.parametrize("case", ["no usable controller address", "identity path a file"])
def test_a_start_that_cannot_enroll_says_why(worker_binary, worker_env, sandbox, case):
    d = identity_dir(sandbox)
    env = dict(worker_env)
    if case == "no usable controller address":
        env["ZORV_CONTROLLER_URLS"] = "abc"
        want = (f"[worker] config: worker is not enrolled (no identity in {d}) and "
                "ZORV_CONTROLLER_URLS gives no usable controller address\n")
    else:
        d.parent.mkdir(parents=True, exist_ok=True)
        d.write_text("not a folder")
        want = f"[worker] identity store: {d} is a regular file, not the identity folder\n"
    r = subprocess.run([worker_binary, "run"], env=env, capture_output=True, timeout=60)
    assert r.returncode == 1
    # The refusal is the one line of its kind; the health endpoint, starting beside it, may log
    # after it.
    stderr = r.stderr.decode()
    assert [line for line in stderr.splitlines(keepends=True) if line.startswith("[worker]")] == [
        want], stderr
