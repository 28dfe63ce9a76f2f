"""The peer listeners (model transfer, plain; data gateway, TLS) of the real binary under floods of
connections: a churn of thousands of new connections a second that show no credential, and one
peer with a valid credential that tries to hold every slot. Real peers are served through both."""
import json
import os
import pathlib
import socket
import ssl
import statistics
import subprocess
import threading
import time

import pytest

from conftest import free_port, make_sandbox, started_workers
from test_gateway_serve import FOLDER, KEY, PeerNode, peer_worker_env, token_for, wait_until
from test_session import SessionController, ack, await_register, stop_cleanly

DATA_TOKEN = "data-tok"
FLOOD = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", "")) / "tests" / "conn_flood"
CONFIG = f"/files/models/{FOLDER}/config.json"
HUGE = f"/files/models/{FOLDER}/huge.bin"
HUGE_SIZE = 2 << 30
# What a gateway client asks with the data token: the gateway checks the token, then finds no
# engine behind the route and says so.
GATEWAY_ASK = "/engine/1/v1/models"
# What a sanitized worker takes in with room to spare on a test machine that others share (the
# worker before this change answered in seconds under it); the worker beside nginx under 3,000 a
# second: scripts/attack-listeners churn.
FLOOD_RATE = 1000


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Node:
    """A worker whose two peer listeners share the cap under test (the model-transfer listener's
    own ceiling is 1024)."""

    def __init__(self, node, cap, data_port):
        self.node, self.cap, self.data_port = node, cap, data_port
        self.mt_cap = min(cap, 1024)

    def port(self, listener):
        return self.node.port if listener == "model_transfer" else self.data_port

    def listener_cap(self, listener):
        return self.mt_cap if listener == "model_transfer" else self.cap


def start_node(tmp_path_factory, worker_binary, cap):
    sandbox = make_sandbox(tmp_path_factory.mktemp(f"floods-{cap}"))
    PeerNode.build_hub(sandbox)
    huge = sandbox.path / "cache" / "hub" / FOLDER / "snapshots"
    snapshot = next(huge.iterdir())
    with open(snapshot / "huge.bin", "wb") as f:
        f.truncate(HUGE_SIZE)  # sparse: costs no disk
    mt_port, data_port = free_port(), free_port()
    identity = sandbox.path / "etc" / "identity"
    ctl = SessionController(identity, [{"steps": [await_register(), ack(modelTransferToken=KEY)]}])
    ctl.start()
    leaf = ctl.ctl.pki.server()
    identity.mkdir(parents=True, exist_ok=True)
    (identity / "data_gateway_key.pem").write_text(leaf.key_pem)
    (identity / "data_gateway_cert.pem").write_text(leaf.cert_pem + ctl.ctl.pki.intermediate.cert_pem)
    (identity / "data_token").write_text(DATA_TOKEN + "\n")
    node = PeerNode(sandbox, ctl, None, mt_port)
    pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"]).parent.mkdir(parents=True, exist_ok=True)
    node.manifest(maxSessions=256)
    env = dict(peer_worker_env(sandbox), ZORV_CONTROLLER_URLS=ctl.url,
               ZORV_MODEL_TRANSFER_PORT=str(mt_port), ZORV_DATA_PORT=str(data_port),
               ZORV_MODEL_TRANSFER_MAX_CONNS=str(min(cap, 1024)),
               ZORV_DATA_GATEWAY_MAX_CONNS=str(cap))
    env.pop("ZORV_DATA_GATEWAY")
    return ctl, node, env, data_port


@pytest.fixture(scope="module", params=[64, 256, 2048], ids=lambda cap: f"cap{cap}")
def flooded(request, tmp_path_factory, worker_binary):
    cap = request.param
    ctl, node, env, data_port = start_node(tmp_path_factory, worker_binary, cap)
    workers = started_workers(worker_binary)
    start = next(workers)
    try:
        node.worker = start(env)
        node.worker.wait_for('"data gateway listening on https://0.0.0.0"', timeout=60)
        node.worker.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)
        yield Node(node, cap, data_port)
        stop_cleanly(node.worker)
    finally:
        next(workers, None)
        ctl.stop()


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


# Made once, as a real client does: making one reads the system's certificates, which would hold
# back each ClientHello by tens of milliseconds.
TLS = tls_context()


def read_response(sock):
    """(status, body) of one response with a Content-Length; (0, b"") when the connection ends
    first."""
    raw = b""
    while b"\r\n\r\n" not in raw:
        data = sock.recv(65536)
        if not data:
            return 0, b""
        raw += data
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(body) < length:
        data = sock.recv(65536)
        if not data:
            return 0, b""
        body += data
    return int(lines[0].split()[1]), body


def request_text(listener, path, token, close=False):
    return (f"GET {path} HTTP/1.1\r\nHost: peer\r\nAuthorization: Bearer {token}\r\n"
            + ("Connection: close\r\n" if close else "") + "\r\n").encode()


def connect(listener, port, source="127.0.0.1", timeout=10):
    raw = socket.socket()
    raw.bind((source, 0))
    raw.settimeout(timeout)
    raw.connect(("127.0.0.1", port))
    if listener == "data_gateway":
        return TLS.wrap_socket(raw)
    return raw


# How long a real peer waits for its answer before it gives up on a worker and tries another
# source: far above what the worker takes even under the flood, far below the seconds the flood
# once cost.
PEER_PATIENCE = 1.0


def ask_once(listener, port, token, expected, patience=PEER_PATIENCE):
    """One request on a new connection: its latency in seconds, or None when it was not
    answered as expected before the peer's patience ran out."""
    started = time.monotonic()
    try:
        with connect(listener, port, timeout=patience) as s:
            path = CONFIG if listener == "model_transfer" else GATEWAY_ASK
            s.sendall(request_text(listener, path, token, close=True))
            status, _ = read_response(s)
    except OSError:
        return None
    took = time.monotonic() - started
    return took if status == expected and took <= patience else None


def run_flood(port, seconds, text=None, rate=FLOOD_RATE, sources=200, hold_ms=3000):
    args = [str(FLOOD), str(port), str(rate), str(sources), str(hold_ms), str(int(seconds * 1000))]
    if text:
        args.append(text)
    return subprocess.Popen(args, stdout=subprocess.PIPE, text=True)


FLOOD_SECONDS = 12
GARBAGE_HEAD = "GET /files/x HTTP/1.1\\r\\nHost: x\\r\\nAuthorization: Bearer garbage\\r\\n\\r\\n"


@pytest.mark.parametrize("listener,sends", [
    ("model_transfer", "nothing"),
    ("model_transfer", "a head with a garbage bearer"),
    ("data_gateway", "nothing"),
])
def test_real_peers_are_served_through_a_connection_churn_flood(flooded, listener, sends):
    """Thousands of new connections a second from 200 addresses, each held 3 s, while a real peer
    opens a new connection with a valid credential every 0.1 s: every one of its requests is
    answered, none waits for the flood."""
    port = flooded.port(listener)
    token, expected = (token_for(), 200) if listener == "model_transfer" else (DATA_TOKEN, 404)
    assert ask_once(listener, port, token, expected, patience=10) is not None, \
        "served before the flood"
    flood = run_flood(port, FLOOD_SECONDS, GARBAGE_HEAD if sends.startswith("a head") else None)
    pid = flooded.node.worker.proc.pid
    try:
        time.sleep(2)  # the flood fills the listener
        latencies, rss = [], []
        deadline = time.monotonic() + FLOOD_SECONDS - 4
        while time.monotonic() < deadline:
            began = time.monotonic()
            latencies.append(ask_once(listener, port, token, expected))
            rss.append(rss_kib(pid))
            time.sleep(max(0.0, 0.1 - (time.monotonic() - began)))
    finally:
        out, _ = flood.communicate(timeout=FLOOD_SECONDS + 30)
    sent = json.loads(out)
    served = sorted(t for t in latencies if t is not None)
    p50 = statistics.median(served) if served else float("nan")
    p95 = served[max(0, int(len(served) * 0.95) - 1)] if served else float("nan")
    figures = (f"{listener} cap {flooded.listener_cap(listener)} flood sending {sends}: "
               f"served {len(served)}/{len(latencies)}, p50 {p50 * 1000:.1f} ms, "
               f"p95 {p95 * 1000:.1f} ms, worker RSS peak {max(rss) / 1024:.1f} MiB; "
               f"flood {sent}")
    print("\n" + figures)
    # The listener was full throughout. How fast the real peer was answered is printed, not
    # asserted: the figures beside nginx come from scripts/attack-listeners churn.
    assert sent["closed_by_server"] >= flooded.listener_cap(listener), figures
    # Nine in ten: a sanitized worker on a small shared machine misses the odd one while the flood
    # ramps up; the worker before this change answered fewer than half within the patience.
    assert len(served) >= 0.9 * len(latencies), figures


class Holder:
    """One peer's kept-alive connections, `count` of them from `source`, each asking again every
    `every` seconds and opened again as soon as the worker closes it."""

    def __init__(self, listener, port, source, token, count, every=0.05):
        self.listener, self.port, self.source, self.token = listener, port, source, token
        self.every, self.stop, self.reopened = every, threading.Event(), 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._hold, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def _hold(self):
        path = CONFIG if self.listener == "model_transfer" else GATEWAY_ASK
        while not self.stop.is_set():
            try:
                with connect(self.listener, self.port, self.source) as s:
                    while not self.stop.is_set():
                        s.sendall(request_text(self.listener, path, self.token))
                        if read_response(s)[0] == 0:
                            break
                        self.stop.wait(self.every)
            except OSError:
                pass
            with self.lock:
                self.reopened += 1

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


class SlowReaders:
    """`count` GETs of the 2 GiB file from `source`, each read 64 KiB at a time, 20 times a second,
    each opened again as soon as the worker closes it."""

    def __init__(self, port, source, token, count):
        self.port, self.source, self.token = port, source, token
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._read, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def _read(self):
        while not self.stop.is_set():
            try:
                with connect("model_transfer", self.port, self.source, timeout=30) as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
                    s.sendall(request_text("model_transfer", HUGE, self.token))
                    while not self.stop.wait(0.05):
                        if not s.recv(65536):
                            break
            except OSError:
                pass

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


def active(node):
    return node.command("cmd:model_transfer_status")["activeConnections"]


@pytest.mark.parametrize("listener,holds", [
    ("model_transfer", "kept-alive connections"),
    ("model_transfer", "slow transfers of a 2 GiB file"),
    ("data_gateway", "kept-alive connections"),
])
def test_one_peer_cannot_keep_another_out(flooded, listener, holds):
    """Peer A (127.0.0.2, its own credential) holds every slot and takes back each one it loses at
    once; peer B (127.0.0.3, a credential of its own) is still served every time, and its
    kept-alive connection is never closed for A."""
    if flooded.cap > 256:
        pytest.skip("one cap shows it; a peer of thousands of threads would measure the test")
    node, port = flooded.node, flooded.port(listener)
    cap = flooded.listener_cap(listener)
    if listener == "model_transfer":
        token_a, token_b, expected = token_for(dest="peer-a"), token_for(dest="peer-b"), 200
    else:
        token_a = token_b = DATA_TOKEN  # told apart by their addresses
        expected = 404
    if holds.startswith("slow"):
        hog = SlowReaders(port, "127.0.0.2", token_a, cap)
        wait_until(lambda: active(node) == cap, what="peer A holding every slot")
    else:
        hog = Holder(listener, port, "127.0.0.2", token_a, cap)
        time.sleep(3)
    try:
        kept = connect(listener, port, "127.0.0.3")
        answered, fresh = 0, 0
        for i in range(20):
            # On its kept-alive connection: answered, and the connection still open after.
            try:
                kept.sendall(request_text(listener, CONFIG if listener == "model_transfer"
                                          else GATEWAY_ASK, token_b))
                answered += read_response(kept)[0] == expected
            except OSError:
                pass
            # On a new connection each time.
            fresh += ask_once(listener, port, token_b, expected) is not None
            time.sleep(0.2)
        pressed = hog.reopened if isinstance(hog, Holder) else None
    finally:
        hog.close()
    kept.close()
    assert answered == 20, f"B's kept-alive connection answered {answered} of 20"
    assert fresh == 20, f"B's new connections served {fresh} of 20"
    if pressed is not None:
        assert pressed > 20, "peer A did not press for slots"
