"""Peer file serving through the real binary and curl: model files on the model-transfer listener
(grants, path refusals, ranges, sessions, the traffic gate, clients that leave), the
model_transfer module's status and probes, and the data gateway's relay to an engine the worker
launched itself (streamed tokens, peer downloads held while a relay is open, refusals)."""
import ctypes
import hashlib
import json
import os
import pathlib
import resource
import selectors
import signal
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

from conftest import free_port, make_sandbox, started_workers
from test_session import FAKE_NVML_DIR, gpus, SessionController
from test_session import ack, await_register, command, controller, health  # noqa: F401
from test_session import stop_cleanly  # noqa: F401
from test_session import worker_env  # noqa: F401
from test_staging import response
from test_launch_recipe import IMAGE, recipe, staged_model  # noqa: F401

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))

from endless_framing import FRAMINGS, PeakResident, send_endless  # noqa: E402
from grant_issuer import grant, issue  # noqa: E402

KEY = "mt-key"
SOURCE = "worker-test-1"  # the test controller's worker id
REPO = "org/peer-model"
FOLDER = "models--org--peer-model"
REVISION = "c0ffee" * 6 + "beef"
MIB = 1 << 20


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class PeerNode:
    """A worker whose model-transfer listener serves a synthetic hub: blobs, snapshot links into
    them, a plain file, a link out of the repository, a second repository, and two repository
    folders that are links: one to a folder outside the cache, one to the second repository."""

    def __init__(self, sandbox, ctl, worker, port):
        self.sandbox, self.ctl, self.worker, self.port = sandbox, ctl, worker, port
        self.requests = 0

    @staticmethod
    def build_hub(sandbox):
        cache = sandbox.path / "cache"
        repo = cache / "hub" / FOLDER
        snap = repo / "snapshots" / REVISION
        (snap / "weights").mkdir(parents=True)
        (repo / "blobs").mkdir()
        files = {"config.json": b'{"model_type": "peer"}\n',
                 "weights/part.bin": os.urandom(3 * MIB + 12345),
                 "weights/big.bin": os.urandom(6 * MIB)}
        for rel, data in files.items():
            blob = repo / "blobs" / sha(data)
            blob.write_bytes(data)
            link = snap / rel
            link.symlink_to(os.path.relpath(blob, link.parent))
        (snap / "plain.txt").write_bytes(b"plain file\n")
        files["plain.txt"] = b"plain file\n"
        outside = sandbox.path / "outside.bin"
        outside.write_bytes(b"not a model file\n")
        (snap / "escape.bin").symlink_to(outside)
        other = cache / "hub" / "models--org--other" / "snapshots" / REVISION
        other.mkdir(parents=True)
        (other / "config.json").write_bytes(b"{}\n")
        planted = sandbox.path / "planted" / "snapshots" / REVISION
        planted.mkdir(parents=True)
        (planted / "secret.bin").write_bytes(b"outside the cache\n")
        (cache / "hub" / "models--org--evil").symlink_to(sandbox.path / "planted")
        (cache / "hub" / "models--org--alias").symlink_to("models--org--other")
        return files

    def manifest(self, **peer_serve):
        external = peer_serve.pop("externalRental", False)
        body = {"image": "x", "dataRoot": str(self.sandbox.path / "data"),
                "cacheDisks": [{"hostPath": str(self.sandbox.path / "cache")}],
                "peerServe": dict({"enabled": True, "maxSessions": 4, "aggregateMiBps": 0},
                                  **peer_serve),
                "externalRental": external}
        pathlib.Path(self.sandbox.env["ZORV_MANIFEST_PATH"]).write_text(json.dumps(body))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def file_path(self, rel, folder=FOLDER):
        return f"/files/models/{folder}/{rel}"

    def curl(self, path, token=None, *extra, timeout=120):
        """(status, headers lower-cased, body) of one request."""
        args = ["curl", "-q", "-sS", "--path-as-is", "-D", "-", "--max-time", str(timeout)]
        if token:
            args += ["-H", f"Authorization: Bearer {token}"]
        r = subprocess.run(args + list(extra) + [self.url(path)], capture_output=True,
                           timeout=timeout + 10)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
        return status, headers, body, r.returncode

    def background(self, path, token, name, *extra):
        """A curl downloading in the background; its head and body go to files."""
        d = self.sandbox.path / "downloads"
        d.mkdir(exist_ok=True)
        head, body = d / f"{name}.head", d / f"{name}.body"
        proc = subprocess.Popen(["curl", "-q", "-sS", "-D", str(head), "-o", str(body),
                                 "-H", f"Authorization: Bearer {token}", *extra, self.url(path)],
                                stderr=subprocess.PIPE)
        return proc, head, body

    def command(self, name, payload=None, timeout=60):
        self.requests += 1
        request_id = f"r-{self.requests}"
        self.ctl.act(command(name, request_id, payload))
        reply = response(self.ctl, request_id, timeout=timeout)
        assert "error" not in reply, reply
        return reply["data"]


def token_for(dest="dest-1", repo=REPO, revision=REVISION, key=KEY, **extra):
    return issue(grant(SOURCE, dest, hf_repo=repo, revision=revision, **extra), key)


def wait_until(predicate, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} not reached within {timeout}s")


def head_arrived(head_file):
    return head_file.exists() and b"\r\n\r\n" in head_file.read_bytes()


def peer_worker_env(sandbox):
    """test_session's worker_env for a sandbox of a wider scope."""
    scenario = sandbox.path / "nvml-scenario.json"
    scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": gpus(2)}))
    return dict(sandbox.env, ZORV_LOG_FORMAT="json", LD_LIBRARY_PATH=str(FAKE_NVML_DIR),
                ZORV_FAKE_NVML_SCENARIO=str(scenario), ZORV_DATA_GATEWAY="off")


@pytest.fixture(scope="module")
def shared_peer_node(tmp_path_factory, worker_binary):
    """One worker for the file's peer-serving tests: a start costs more than most of them."""
    sandbox = make_sandbox(tmp_path_factory.mktemp("peer"))
    files = PeerNode.build_hub(sandbox)
    port = free_port()
    ctl = SessionController(sandbox.path / "etc" / "identity",
                            [{"steps": [await_register(), ack(modelTransferToken=KEY)]}]).start()
    workers = started_workers(worker_binary)
    start = next(workers)
    try:
        node = PeerNode(sandbox, ctl, None, port)
        pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"]).parent.mkdir(parents=True, exist_ok=True)
        node.manifest()
        node.worker = start(dict(peer_worker_env(sandbox), ZORV_CONTROLLER_URLS=ctl.url,
                                 ZORV_MODEL_TRANSFER_PORT=str(port)))
        node.worker.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)
        node.files = files
        yield node
        stop_cleanly(node.worker)
    finally:
        next(workers, None)
        ctl.stop()


@pytest.fixture
def peer_node(shared_peer_node):
    """The shared worker as a test of its own would find it: default serving settings, the hub's
    files whole, no pressure, no connection left from an earlier test."""
    node = shared_peer_node
    node.manifest()
    for data in node.files.values():
        blob = node.sandbox.path / "cache" / "hub" / FOLDER / "blobs" / sha(data)
        if blob.exists() and blob.stat().st_size != len(data):
            blob.write_bytes(data)
    pressure(node, False)
    wait_until(lambda: node.command("cmd:model_transfer_status")["activeConnections"] == 0,
               what="no connection left from an earlier test")
    return node


def test_files_and_ranges_are_served_byte_exact(peer_node):
    node = peer_node
    token = token_for()
    for rel, data in node.files.items():
        status, headers, body, _ = node.curl(node.file_path(rel), token)
        assert (status, sha(body)) == (200, sha(data)), rel
        assert headers["accept-ranges"] == "bytes"
        assert headers["content-length"] == str(len(data))

    data = node.files["weights/part.bin"]
    size = len(data)
    cases = [("bytes=0-99", 0, 99), ("bytes=100-", 100, size - 1), ("bytes=-50", size - 50, size - 1),
             ("bytes=-99999999", 0, size - 1), ("bytes=5-99999999", 5, size - 1),
             ("bytes=1048570-2097160", 1048570, 2097160)]
    for header, first, last in cases:
        status, headers, body, _ = node.curl(node.file_path("weights/part.bin"), token,
                                             "-H", f"Range: {header}")
        assert status == 206, header
        assert headers["content-range"] == f"bytes {first}-{last}/{size}", header
        assert sha(body) == sha(data[first:last + 1]), header

    for header in ("bytes=99999999-", "bytes=0-1,5-6", "bytes=-0", "items=0-1", "bytes=9-1"):
        status, headers, body, _ = node.curl(node.file_path("weights/part.bin"), token,
                                             "-H", f"Range: {header}")
        assert status == 416, header
        assert headers["content-range"] == f"bytes */{size}", header


def test_refusals(peer_node):
    node = peer_node
    token = token_for()
    cases = [
        ("probe needs nothing", "/__zorv_model_transfer_probe__", None, 204),
        ("no grant", node.file_path("config.json"), None, 401),
        ("grant under another key", node.file_path("config.json"), token_for(key="other"), 401),
        ("expired grant", node.file_path("config.json"), token_for(expires_at=1000), 401),
        ("another repository", node.file_path("config.json", "models--org--other"), token, 403),
        ("grant for another repository", node.file_path("config.json"),
         token_for(repo="org/other"), 403),
        ("dot-dot", node.file_path("weights/../config.json"), token, 403),
        ("encoded dot-dot", node.file_path("weights/%2e%2e/config.json"), token, 403),
        ("NUL", node.file_path("config.json%00"), token, 403),
        ("backslash", node.file_path("weights%5cpart.bin"), token, 403),
        ("link out of the repository", node.file_path("escape.bin"), token, 403),
        ("the second repository under its own grant",
         node.file_path("config.json", "models--org--other"), token_for(repo="org/other"), 200),
        ("repository folder linked out of the cache",
         node.file_path("secret.bin", "models--org--evil"), token_for(repo="org/evil"), 403),
        ("repository folder linked to another repository",
         node.file_path("config.json", "models--org--alias"), token_for(repo="org/alias"), 403),
        ("a directory", node.file_path("weights"), token, 403),
        ("missing file", node.file_path("missing.bin"), token, 404),
        ("another revision", f"/files/models/{FOLDER}/config.json", token_for(revision="b" * 40),
         404),
        ("no file segment", f"/files/models/{FOLDER}", token, 404),
        ("not a files route", "/files/x", token, 404),
    ]
    for name, path, grant_token, want in cases:
        status, _, body, _ = node.curl(path, grant_token)
        assert status == want, (name, body)

    for manifest, name in (({"enabled": False}, "serving off"),
                           ({"externalRental": True}, "rented out")):
        node.manifest(**manifest)
        status, _, body, _ = node.curl(node.file_path("config.json"), token)
        assert status == 403, name
        assert json.loads(body)["error"]["code"] == "forbidden", name
    node.manifest()
    assert node.curl(node.file_path("config.json"), token)[0] == 200


def raw_exchange(port, data, timeout=60):
    """Everything the server sends back on one connection until it closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
        return received


def test_a_body_of_an_unreadable_transfer_coding_is_never_served_as_a_request(peer_node):
    node = peer_node
    token = token_for()
    smuggled = (f"GET {node.file_path('config.json')} HTTP/1.1\r\nHost: peer\r\n"
                f"Authorization: Bearer {token}\r\nConnection: close\r\n\r\n").encode()
    for coding in ("chunked, identity", "identity", "gzip, chunked", "chunked\r\n"
                   "Transfer-Encoding: chunked", "chunked\r\nContent-Length: 0"):
        outer = (f"POST {node.file_path('plain.txt')} HTTP/1.1\r\nHost: peer\r\n"
                 f"Authorization: Bearer {token}\r\nTransfer-Encoding: {coding}\r\n\r\n")
        received = raw_exchange(node.port, outer.encode() + smuggled)
        assert received.startswith(b"HTTP/1.1 400 "), (coding, received)
        assert received.count(b"HTTP/1.1 ") == 1, (coding, received)
        assert b"connection: close\r\n" in received.lower(), (coding, received)
        assert node.files["config.json"] not in received, coding
    # One final chunked coding frames the body, and the request after it is served on its own.
    chunked = (f"POST {node.file_path('plain.txt')} HTTP/1.1\r\nHost: peer\r\n"
               f"Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n").encode()
    received = raw_exchange(node.port, chunked + smuggled)
    assert received.count(b"HTTP/1.1 ") == 2, received
    assert received.endswith(node.files["config.json"]), received


# What the worker may grow by while peers send chunk framing without end: each connection's read
# buffer is bounded by the head limit and a few KiB; the rest is the sanitizers' margin.
FRAMING_GROWTH_BOUND_KIB = 32 << 10
# What each hostile connection sends at most: a worker that kept it all would grow by far more.
ENDLESS_BYTES = 64 * MIB


def test_request_framing_that_never_ends_is_refused_within_bounded_memory(peer_node):
    node = peer_node
    # No grant: the listener reads a body before any handler sees the request.
    head = (f"POST {node.file_path('config.json')} HTTP/1.1\r\nHost: peer\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    answers = {}

    def attack(name, framing):
        with socket.create_connection(("127.0.0.1", node.port), timeout=30) as s:
            s.sendall(head)
            sent = send_endless(s, framing, ENDLESS_BYTES)
            received = b""
            try:
                while chunk := s.recv(65536):
                    received += chunk
            except OSError:
                pass
            answers[name] = (sent, received)

    with PeakResident(node.worker.proc.pid) as resident:
        threads = [threading.Thread(target=attack, args=(f"{framing}-{i}", framing))
                   for framing in FRAMINGS for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert resident.growth_kib < FRAMING_GROWTH_BOUND_KIB, resident.growth_kib
    for name, (sent, received) in answers.items():
        assert received.startswith(b"HTTP/1.1 400 "), (name, received[:200])
        assert b"\r\nconnection: close\r\n" in received.lower(), (name, received[:200])
        assert sent < ENDLESS_BYTES, name
    # The listener still serves.
    assert node.curl(node.file_path("config.json"), token_for())[0] == 200


def test_sessions_are_bounded_and_shared_by_one_transfer(peer_node):
    node = peer_node
    node.manifest(maxSessions=2, aggregateMiBps=1)
    path = node.file_path("weights/big.bin")
    running = [node.background(path, token_for(dest), dest) for dest in ("dest-a", "dest-b")]
    for _, head, _ in running:
        wait_until(lambda: head_arrived(head), what="the head of a paced download")
    one_byte = ("-H", "Range: bytes=0-0")
    assert node.curl(path, token_for("dest-c"), *one_byte)[0] == 429
    # The same destination, repository and revision is the same session.
    assert node.curl(path, token_for("dest-a"), *one_byte)[0] == 206
    for proc, _, _ in running:
        proc.kill()
        proc.wait()
    wait_until(lambda: node.curl(path, token_for("dest-c"), *one_byte)[0] == 206,
               what="a new session after the clients left")


def test_a_file_truncated_mid_transfer_ends_the_body_short(peer_node):
    node = peer_node
    node.manifest(aggregateMiBps=1)
    blob = next((node.sandbox.path / "cache" / "hub" / FOLDER / "blobs").glob(
        sha(node.files["weights/big.bin"])))
    proc, head, body = node.background(node.file_path("weights/big.bin"), token_for(), "short")
    wait_until(lambda: body.exists() and body.stat().st_size >= MIB, what="the first chunk")
    os.truncate(blob, 2 * MIB)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 18, err  # curl: partial file
    assert b"content-length: 6291456" in head.read_bytes().lower()
    assert body.stat().st_size < 6 * MIB


def pressure(node, active):
    node.command("cmd:update_inference_pressure", {"active": active, "mode": "strict"})


def test_the_paused_traffic_gate_stops_bytes_within_a_chunk_and_resumes(peer_node):
    node = peer_node
    node.manifest(aggregateMiBps=1)
    data = node.files["weights/big.bin"]
    proc, _, body = node.background(node.file_path("weights/big.bin"), token_for(), "paused")
    wait_until(lambda: body.exists() and body.stat().st_size >= MIB, what="the first chunk")
    pressure(node, True)
    at_pause = body.stat().st_size
    # One chunk may be on the wire and one past the gate waiting for its slot; a client that
    # reads late on a loaded machine still finds up to one more in the sockets' buffers.
    time.sleep(3)
    settled = body.stat().st_size
    assert settled - at_pause <= 3 * MIB
    time.sleep(2)
    assert body.stat().st_size == settled
    assert settled < len(data)
    pressure(node, False)
    proc.communicate(timeout=60)
    assert proc.returncode == 0
    assert sha(body.read_bytes()) == sha(data)


def ignores_sigpipe(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("SigIgn:"):
                return int(line.split()[1], 16) & (1 << (signal.SIGPIPE - 1)) != 0
    raise AssertionError(f"no SigIgn line for {pid}")


def test_fifty_clients_killed_mid_transfer_leave_nothing_behind(peer_node):
    node = peer_node
    node.manifest(maxSessions=50, aggregateMiBps=1)
    path = node.file_path("weights/big.bin")
    running = []
    for i in range(50):
        if i == 25:
            pressure(node, True)
        running.append(node.background(path, token_for(f"dest-{i}"), f"k{i}"))
    for _, head, _ in running:
        wait_until(lambda: head_arrived(head), what="every client's head")
    assert node.command("cmd:model_transfer_status")["activeConnections"] == 50
    # Whether a killed client's connection fails the worker's next write with EPIPE depends on
    # which of its reads and writes meets the reset first: that write must not end the worker.
    assert ignores_sigpipe(node.worker.proc.pid)
    for proc, _, _ in running:
        proc.send_signal(signal.SIGKILL)
    for proc, _, _ in running:
        proc.wait()
    wait_until(lambda: node.command("cmd:model_transfer_status")["activeConnections"] == 0,
               what="no open connection")
    pressure(node, False)
    # One session left over would take the only place.
    node.manifest(maxSessions=1)
    status, _, body, _ = node.curl(node.file_path("config.json"), token_for("dest-new"))
    assert (status, body) == (200, node.files["config.json"])


class FullQueue:
    """A listener whose accept queue is full: further connects get no answer."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port))

    def close(self):
        self.filler.close()
        self.sock.close()


class Canned:
    """Answers each connection with fixed bytes once the request head has arrived."""

    def __init__(self, answer: bytes):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(self.answer)

    def close(self):
        self.sock.close()


def test_model_transfer_status_and_probes(peer_node):
    node = peer_node
    status = node.command("cmd:model_transfer_status")
    assert status == {"state": "ready", "configuredPort": node.port, "boundPort": node.port,
                      "detail": None, "activeConnections": 0, "rejectedConnections": 0,
                      "maxConnections": 64}

    not_found = Canned(b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n")
    garbage = Canned(b"garbage\r\n\r\n")
    full = FullQueue()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
    try:
        cases = [("127.0.0.1", node.port, "available", 204),
                 ("127.0.0.1", not_found.port, "unexpected_http", 404),
                 ("127.0.0.1", garbage.port, "unexpected_http", None),
                 ("127.0.0.1", closed_port, "connection_refused", None),
                 ("127.0.0.1", full.port, "timeout", None),
                 ("bad host?x", 80, "invalid_address", None)]
        for host, port, code, http_status in cases:
            # A peer that answers gets the longest wait (10 s): on a loaded machine even a local
            # answer can take longer than the shortest. The queue that never answers gets 5 ms,
            # clamped to 100 ms.
            wait = 5 if code == "timeout" else 10000
            out = node.command("cmd:probe_model_transfer",
                               {"host": host, "port": port, "timeoutMs": wait})
            assert (out["code"], out["httpStatus"]) == (code, http_status), (host, port, out)
    finally:
        not_found.close()
        garbage.close()
        full.close()


# ---- floods of connections without credentials ----

PROBE = b"GET /__zorv_model_transfer_probe__ HTTP/1.1\r\nHost: peer\r\n\r\n"
FLOOD_SOURCES = ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5")


class Flood:
    """Connections that never send a request (or, with `probe_every`, send only the probe at that
    period), `per_source` from each of FLOOD_SOURCES as hosts of a botnet would, each opened again
    as soon as the worker closes it."""

    def __init__(self, port, per_source, probe_every=None):
        self.port, self.probe_every = port, probe_every
        self.sel = selectors.DefaultSelector()
        self.closed_by_worker = 0
        self.stop = threading.Event()
        want = len(FLOOD_SOURCES) * per_source + 64
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
        for source in FLOOD_SOURCES:
            for _ in range(per_source):
                self._open(source)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, source):
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(30)
        s.connect(("127.0.0.1", self.port))
        s.setblocking(False)
        self.sel.register(s, selectors.EVENT_READ, source)

    def _run(self):
        next_probe = time.monotonic() + (self.probe_every or 0)
        while not self.stop.is_set():
            for key, _ in self.sel.select(timeout=0.2):
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    continue  # a probe's answer
                self.sel.unregister(key.fileobj)
                key.fileobj.close()
                self.closed_by_worker += 1
                try:
                    self._open(key.data)
                except OSError:
                    pass  # refused: tried again by nothing; the rest keep the pressure
            if self.probe_every and time.monotonic() >= next_probe:
                next_probe += self.probe_every
                for key in list(self.sel.get_map().values()):
                    try:
                        key.fileobj.send(PROBE)
                    except OSError:
                        pass

    def running(self):
        return self.thread.is_alive() and len(self.sel.get_map()) > 0

    def close(self):
        self.stop.set()
        self.thread.join()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


def assert_saturation_logged(worker, listener):
    """The warning names the listener and an address of the flood as the one that gave way."""
    needle = '"listener saturated; connection rejected"'
    worker.wait_for(needle)
    lines = [json.loads(line)["fields"] for line in worker.lines if needle in line]
    assert any(f["listener"] == listener and f.get("source") in FLOOD_SOURCES for f in lines), lines


def served_during(flood_ok, attempt, tries=30):
    """How many of `tries` attempts, one a second, `attempt` reports as served; the flood must
    still hold the listener after each."""
    served = 0
    for _ in range(tries):
        started = time.monotonic()
        served += bool(attempt())
        assert flood_ok(), "the flood no longer holds the listener"
        time.sleep(max(0.0, 1 - (time.monotonic() - started)))
    return served


@pytest.mark.parametrize("form", ["idle, reopened", "kept alive by the probe"])
def test_a_peer_with_a_grant_is_served_while_a_flood_holds_every_slot(peer_node, form):
    """Sixty-four connections from four addresses hold all of the model-transfer listener's slots,
    sending nothing or only the probe every 10 s: a peer with a grant is still served (each time
    one of the flood's connections gives way), the saturation is still logged, and the probe does
    not keep a connection open past the idle time-out."""
    node = peer_node
    token = token_for()
    before = node.command("cmd:model_transfer_status")["rejectedConnections"]
    flood = Flood(node.port, 16, probe_every=10 if form.startswith("kept") else None)
    try:
        wait_until(lambda: node.command("cmd:model_transfer_status")["activeConnections"] == 64,
                   what="the flood holding every slot")

        def fetch():
            status, _, body, _ = node.curl(node.file_path("config.json"), token, timeout=10)
            return (status, body) == (200, node.files["config.json"])

        served = served_during(flood.running, fetch)
        closed = flood.closed_by_worker
    finally:
        flood.close()
    assert served >= 29, f"served {served} of 30"
    # Each fetch took a slot from the flood; the probe renewed no idle time-out (30 s > 15 s).
    assert closed >= 30 + 64, closed
    assert node.command("cmd:model_transfer_status")["rejectedConnections"] >= before + 30
    assert_saturation_logged(node.worker, "model_transfer")
    wait_until(lambda: node.command("cmd:model_transfer_status")["activeConnections"] == 0,
               what="the flood's connections gone")


# ---- what an engine plants in the cache while peers are served ----

LIBC = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def exchange(a, b):
    """renameat2(RENAME_EXCHANGE): the two names swap their files in one step."""
    if LIBC.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), str(a))


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError(f"no Threads line for {pid}")


def wake_fifo_readers(fifo):
    """Opens the FIFO for writing once: every open waiting for a writer returns."""
    os.close(os.open(fifo, os.O_RDWR | os.O_NONBLOCK))


def test_a_fifo_swapped_with_a_served_blob_holds_no_request_and_no_thread(peer_node):
    """An engine swaps a granted blob with a FIFO in a loop while a peer asks for the file: every
    request is answered (the blob whole, or 403 while the FIFO stands in its place), commands are
    answered during the race and after it, and no thread is left waiting for a writer."""
    node = peer_node
    pid = node.worker.proc.pid
    data = os.urandom(256 * 1024)
    repo = node.sandbox.path / "cache" / "hub" / FOLDER
    blob = repo / "blobs" / sha(data)
    blob.write_bytes(data)
    fifo = repo / "blobs" / "swap.fifo"
    os.mkfifo(fifo)
    link = repo / "snapshots" / REVISION / "swapped.bin"
    link.symlink_to(os.path.relpath(blob, link.parent))
    baseline = threads_of(pid)
    url = node.url(node.file_path("swapped.bin"))
    token = token_for()
    stop = threading.Event()
    answers, lock = [], threading.Lock()

    def swap():
        while not stop.is_set():
            exchange(blob, fifo)

    def ask(n):
        for _ in range(n):
            request = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"})
            try:
                with urllib.request.urlopen(request, timeout=30) as r:
                    answer = (r.status, r.read() == data)
            except urllib.error.HTTPError as e:
                answer = (e.code, True)
            except OSError as e:  # no answer within the time-out
                answer = (repr(e), False)
            with lock:
                answers.append(answer)

    swapper = threading.Thread(target=swap, daemon=True)
    askers = [threading.Thread(target=ask, args=(28,), daemon=True) for _ in range(8)]
    try:
        swapper.start()
        for t in askers:
            t.start()
        during = node.command("cmd:host_browse", {"path": "/"}, timeout=20)
        assert during["path"] == "/", during
        for t in askers:
            t.join(timeout=600)
    finally:
        stop.set()
        swapper.join()
        if stat.S_ISFIFO(os.lstat(blob).st_mode):
            exchange(blob, fifo)
        # Nothing may wait for a writer; should something, this lets it go before the next test.
        wake_fifo_readers(fifo)
    try:
        assert len(answers) == 8 * 28
        unanswered = [a for a in answers if a[0] not in (200, 403) or not a[1]]
        assert not unanswered, f"{len(unanswered)} of {len(answers)}: {unanswered[:5]}"
        after = node.command("cmd:host_browse", {"path": "/"}, timeout=20)
        assert after["path"] == "/", after
        status, _, body, _ = node.curl(node.file_path("swapped.bin"), token)
        assert (status, body == data) == (200, True)
        # Threads started for the race go again once idle; none is stuck in an open.
        wait_until(lambda: threads_of(pid) <= baseline, timeout=120,
                   what=f"the worker's threads back to {baseline}")
    finally:
        link.unlink()
        fifo.unlink()
        blob.unlink()


def tree_of(folder):
    """Every entry below `folder` with its kind and content."""
    out = {}
    for path in sorted(folder.rglob("*")):
        rel = str(path.relative_to(folder))
        out[rel] = ("link", os.readlink(path)) if path.is_symlink() else \
            ("dir", None) if path.is_dir() else ("file", path.read_bytes())
    return out


def test_a_linked_hub_serves_nothing_from_where_it_leads(peer_node):
    """An engine replaces `hub` with a link to a host folder laid out as a hub: the worker does not
    follow it (403), serves nothing from it and changes nothing there; its own hub, put back, is
    served as before."""
    node = peer_node
    cache = node.sandbox.path / "cache"
    host_hub = node.sandbox.path / "host-hub"
    snapshot = host_hub / FOLDER / "snapshots" / REVISION
    (snapshot / "weights").mkdir(parents=True)
    (snapshot / "config.json").write_bytes(b"host file, not the cache's\n")
    (host_hub / FOLDER / "blobs").mkdir()
    (host_hub / FOLDER / "blobs" / "b1").write_bytes(b"host blob\n")
    (snapshot / "weights" / "part.bin").symlink_to("../../../blobs/b1")
    before = tree_of(host_hub)
    real_hub = cache / "hub.real"
    (cache / "hub").rename(real_hub)
    (cache / "hub").symlink_to(host_hub)
    try:
        for rel in ("config.json", "weights/part.bin", "missing.bin"):
            status, _, body, _ = node.curl(node.file_path(rel), token_for())
            assert status == 403, (rel, body)
            assert b"host" not in body, rel
    finally:
        (cache / "hub").unlink()
        real_hub.rename(cache / "hub")
    assert tree_of(host_hub) == before
    status, _, body, _ = node.curl(node.file_path("config.json"), token_for())
    assert (status, body) == (200, node.files["config.json"])


class HeldRequest:
    """A peer-file request sent on a connection of its own; its answer is read later."""

    def __init__(self, port, path, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: peer\r\nAuthorization: Bearer {token}"
                          f"\r\nConnection: close\r\n\r\n".encode())

    def answered(self):
        """Whether anything came back yet, without waiting."""
        self.sock.setblocking(False)
        try:
            return len(self.sock.recv(1, socket.MSG_PEEK)) > 0
        except BlockingIOError:
            return False
        finally:
            self.sock.setblocking(True)

    def answer(self):
        """(status, body) once the worker closes the connection."""
        received = b""
        while chunk := self.sock.recv(65536):
            received += chunk
        self.sock.close()
        head, _, body = received.partition(b"\r\n\r\n")
        return int(head.split()[1]), body


def heartbeats_seen(ctl):
    return len([m for m in ctl.messages() if m["type"] == "worker:heartbeat"])


def test_peer_file_jobs_that_all_hang_leave_commands_heartbeat_and_status_answered(
        tmp_path_factory, worker_binary):
    """Every job of the model-transfer listener hangs in the kernel (the test seam holds each in
    an open of a FIFO until the test writes to it), for more requests than the blocking pool has
    threads: the listener holds its share of the pool only, and the session's commands, the
    heartbeat and the status are still answered. Released, every request is answered."""
    sandbox = make_sandbox(tmp_path_factory.mktemp("held"))
    files = PeerNode.build_hub(sandbox)
    hold = sandbox.root / "pool-share-hold"
    os.mkfifo(hold)
    port = free_port()
    ctl = SessionController(sandbox.path / "etc" / "identity",
                            [{"steps": [await_register(), ack(modelTransferToken=KEY)]}]).start()
    workers = started_workers(worker_binary)
    start = next(workers)
    node, writer, held = None, None, []
    try:
        node = PeerNode(sandbox, ctl, None, port)
        pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"]).parent.mkdir(parents=True, exist_ok=True)
        node.manifest()
        node.worker = start(dict(peer_worker_env(sandbox), ZORV_CONTROLLER_URLS=ctl.url,
                                 ZORV_MODEL_TRANSFER_PORT=str(port),
                                 ZORV_MODEL_TRANSFER_MAX_CONNS="256",
                                 ZORV_TEST_HOLD_POOL_SHARE="model_transfer"))
        node.worker.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)
        pid = node.worker.proc.pid
        baseline = threads_of(pid)
        token = token_for()
        # More than the blocking pool's 96 threads.
        held = [HeldRequest(port, node.file_path("config.json"), token) for _ in range(150)]
        wait_until(lambda: node.command("cmd:model_transfer_status")["activeConnections"] == 150,
                   what="every request's connection")
        browsed = node.command("cmd:host_browse", {"path": "/"}, timeout=20)
        assert browsed["path"] == "/", browsed
        seen = heartbeats_seen(ctl)
        ctl.wait(lambda events: heartbeats_seen(ctl) > seen, 30, "a heartbeat while the jobs hang")
        assert health(node.worker)
        assert not any(r.answered() for r in held)
        # The listener's jobs hold its eight slots' threads, not the pool's.
        assert threads_of(pid) - baseline < 30, (baseline, threads_of(pid))

        writer = os.open(hold, os.O_RDWR)
        for r in held:
            assert r.answer() == (200, files["config.json"])
        held = []
    finally:
        if writer is None:
            wake_fifo_readers(hold)
        for r in held:
            r.sock.close()
        if node is not None and node.worker is not None:
            stop_cleanly(node.worker)
        if writer is not None:
            os.close(writer)
        next(workers, None)
        ctl.stop()


# ---- the engine relay of the data gateway ----

DATA_TOKEN = "data-tok"
SCRAPE_TOKEN = "scrape-tok"


class Relayed:
    """One request through the data gateway (TLS, HTTP/1.1), its chunked answer decoded as the
    bytes arrive."""

    def __init__(self, port, path, token=DATA_TOKEN):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock = context.wrap_socket(raw)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: gateway\r\n"
                          f"Authorization: Bearer {token}\r\n\r\n".encode())
        self.raw, self.body, self.ended = b"", b"", False
        while b"\r\n\r\n" not in self.raw:
            self._receive()
        head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def _receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError(f"the gateway closed the stream; body so far {self.body!r}")
        self.raw += data

    def _decode(self):
        while not self.ended:
            end = self.raw.find(b"\r\n")
            if end < 0:
                return
            size = int(self.raw[:end].split(b";")[0], 16)
            if len(self.raw) < end + 2 + size + 2:
                return
            self.body += self.raw[end + 2:end + 2 + size]
            self.raw = self.raw[end + 2 + size + 2:]
            self.ended = size == 0

    def read_until(self, text: bytes):
        self._decode()
        while text not in self.body:
            assert not self.ended, (text, self.body)
            self._receive()
            self._decode()

    def read_to_end(self):
        self._decode()
        while not self.ended:
            self._receive()
            self._decode()
        return self.body

    def close(self):
        self.sock.close()


def gateway_curl(port, path, token, *extra):
    """(status, body) of one request through the data gateway."""
    r = subprocess.run(["curl", "-q", "-sS", "-k", "--http1.1", "--max-time", "120",
                        "-w", "\n%{http_code}", "-H", f"Authorization: Bearer {token}", *extra,
                        f"https://127.0.0.1:{port}{path}"],
                       capture_output=True, timeout=150)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status), body


def error_of(body):
    return json.loads(body)["error"]


@pytest.fixture
def relay_node(sandbox, worker_env, controller, start_worker, staged_model):
    """A worker with its data gateway, its model-transfer listener over the synthetic hub, and a
    host-process engine (tests/support/sse_engine.py) it launched from a recipe."""
    _, model, nginx = staged_model
    files = PeerNode.build_hub(sandbox)
    mt_port, data_port = free_port(), free_port()
    ctl = controller([{"steps": [await_register(), ack(modelTransferToken=KEY)]}])
    identity = sandbox.path / "etc" / "identity"
    leaf = ctl.ctl.pki.server()
    (identity / "data_gateway_key.pem").write_text(leaf.key_pem)
    (identity / "data_gateway_cert.pem").write_text(leaf.cert_pem +
                                                    ctl.ctl.pki.intermediate.cert_pem)
    (identity / "data_token").write_text(DATA_TOKEN + "\n")
    (identity / "metrics_scrape_token").write_text(SCRAPE_TOKEN + "\n")
    run_dir = sandbox.path / "run-dir"
    run_dir.mkdir()
    node = PeerNode(sandbox, ctl, None, mt_port)
    node.manifest()
    env = dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_MODEL_TRANSFER_PORT=str(mt_port),
               ZORV_DATA_PORT=str(data_port), ZORV_ENGINE_RUNTIME="process",
               ZORV_ENGINE_IMAGE_DIGEST=IMAGE, ZORV_RUNTIME_DIR=str(run_dir),
               ZORV_PROCESS_ENGINE_COMMAND=f"/usr/bin/python3 {SUPPORT / 'sse_engine.py'}")
    env.pop("ZORV_DATA_GATEWAY")
    node.worker = start_worker(env)
    node.worker.wait_for('"data gateway listening on https://0.0.0.0"', timeout=60)
    node.worker.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)
    node.files, node.data_port = files, data_port
    # The controller manages the traffic gate: a running engine alone holds no transfer back,
    # only its relayed requests do.
    pressure(node, False)
    launched = node.command("cmd:launch_recipe", recipe(model, nginx), timeout=180)
    assert launched["engineHost"] == "127.0.0.1", launched
    node.engine_port = launched["apiPort"]
    pgid = int(launched["workloadId"].removeprefix("process-"))
    try:
        yield node
        stop_cleanly(node.worker)
    finally:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def engine_direct(node, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{node.engine_port}{path}", timeout=30) as r:
        return r.status


def test_relayed_tokens_pass_as_the_engine_sends_them_and_hold_peer_downloads(relay_node):
    node = relay_node
    route = f"/engine/{node.engine_port}"

    # Each token comes through while the engine still withholds the next one.
    gated = Relayed(node.data_port, f"{route}/gated?n=4")
    assert gated.status == 200
    assert gated.headers["content-type"] == "text/event-stream"
    assert "content-length" not in gated.headers
    for i in range(4):
        assert engine_direct(node, "/release") == 204
        gated.read_until(b"data: token-%d\n\n" % i)
        assert b"token-%d" % (i + 1) not in gated.body
    assert gated.read_to_end() == b"".join(b"data: token-%d\n\n" % i for i in range(4))
    gated.close()

    # A token every 20 ms: all of them, in order.
    paced = Relayed(node.data_port, f"{route}/stream?n=50&ms=20")
    assert paced.read_to_end() == b"".join(b"data: token-%d\n\n" % i for i in range(50))
    paced.close()

    # A peer download under way stops while a relayed stream is open and resumes when the
    # stream's client leaves.
    node.manifest(aggregateMiBps=1)
    data = node.files["weights/big.bin"]
    proc, _, body = node.background(node.file_path("weights/big.bin"), token_for(), "relay-held")
    wait_until(lambda: body.exists() and body.stat().st_size >= MIB, what="the first chunk")
    held = Relayed(node.data_port, f"{route}/hold")
    held.read_until(b"data: first")
    at_hold = body.stat().st_size
    # One chunk may be on the wire and one past the gate waiting for its slot; a client that
    # reads late on a loaded machine still finds up to one more in the sockets' buffers.
    time.sleep(3)
    settled = body.stat().st_size
    assert settled - at_hold <= 3 * MIB
    held.read_until(b"keep-alive")  # the stream is still open
    time.sleep(2)
    assert body.stat().st_size == settled
    assert settled < len(data)
    held.close()
    proc.communicate(timeout=60)
    assert proc.returncode == 0
    assert sha(body.read_bytes()) == sha(data)


def test_relay_refusals_and_the_metrics_scrape_token(relay_node):
    node = relay_node
    gw, route = node.data_port, f"/engine/{node.engine_port}"

    status, body = gateway_curl(gw, f"{route}/v1/models", DATA_TOKEN)
    assert (status, json.loads(body)["data"][0]["id"]) == (200, "sse-model")

    # The scrape token opens a GET of the engine's metrics and nothing else.
    status, body = gateway_curl(gw, f"{route}/metrics", SCRAPE_TOKEN)
    assert (status, body) == (200, b"# TYPE sse_engine_up gauge\nsse_engine_up 1\n")
    for path, extra in ((f"{route}/metrics", ("-X", "POST")), (f"{route}/v1/models", ())):
        status, body = gateway_curl(gw, path, SCRAPE_TOKEN, *extra)
        assert (status, error_of(body)["code"]) == (401, "unauthorized"), (path, extra)

    status, body = gateway_curl(gw, "/engine/1/v1/models", DATA_TOKEN)
    assert (status, error_of(body)) == (404, {"message": "no such engine route",
                                              "type": "gateway_error", "code": "not_found"})

    over = node.sandbox.path / "over-cap.bin"
    with open(over, "wb") as f:
        f.truncate(64 * MIB + 1)
    try:
        status, body = gateway_curl(gw, f"{route}/echo", DATA_TOKEN, "--data-binary", f"@{over}")
    finally:
        over.unlink()
    assert (status, error_of(body)) == (413, {
        "message": "request body exceeds the 67108864-byte cap", "type": "gateway_error",
        "code": "payload_too_large"})

    # The engine leaves its port while its process (and so its registration) lives on.
    assert engine_direct(node, "/vanish") == 200
    status, body = gateway_curl(gw, f"{route}/v1/models", DATA_TOKEN)
    error = error_of(body)
    assert (status, error["code"]) == (502, "bad_gateway"), body
    assert error["message"].startswith("engine unreachable: "), error


def test_the_relay_is_served_while_half_open_connections_hold_every_slot(relay_node):
    """256 connections from four addresses hold every slot of the data gateway and never send a
    ClientHello, each opened again when the worker closes it at the handshake time-out: the
    controller's relay call with the data token is still served, and the saturation logged."""
    node = relay_node
    url = f"https://127.0.0.1:{node.data_port}/engine/{node.engine_port}/v1/models"
    flood = Flood(node.data_port, 64)
    try:
        def relay():
            r = subprocess.run(["curl", "-q", "-sS", "-k", "--http1.1", "--max-time", "10",
                                "-o", "/dev/null", "-w", "%{http_code}",
                                "-H", f"Authorization: Bearer {DATA_TOKEN}", url],
                               capture_output=True, timeout=30)
            return r.stdout == b"200"

        served = served_during(flood.running, relay)
    finally:
        flood.close()
    assert served >= 29, f"served {served} of 30"
    assert_saturation_logged(node.worker, "data_gateway")


def test_an_engine_whose_chunk_framing_never_ends_ends_the_relayed_stream_within_bounded_memory(
        relay_node):
    node = relay_node
    route = f"/engine/{node.engine_port}"
    ended = {}

    def relay(name, framing):
        stream = Relayed(node.data_port, f"{route}/endless?framing={framing}&mib=64")
        try:
            stream.read_to_end()
            ended[name] = (stream.status, "ended whole")
        except AssertionError as e:
            ended[name] = (stream.status, str(e))
        finally:
            stream.close()

    with PeakResident(node.worker.proc.pid) as resident:
        threads = [threading.Thread(target=relay, args=(f"{framing}-{i}", framing))
                   for framing in FRAMINGS for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert resident.growth_kib < FRAMING_GROWTH_BOUND_KIB, resident.growth_kib
    for name, (status, outcome) in ended.items():
        # The head went on before the body failed: the stream ends without its last chunk.
        assert status == 200, name
        assert outcome.startswith("the gateway closed the stream"), (name, outcome)
    # The engine's other routes still relay.
    status, body = gateway_curl(node.data_port, f"{route}/v1/models", DATA_TOKEN)
    assert status == 200, body
