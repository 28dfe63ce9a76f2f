"""Files served to readers that take their bytes slowly but steadily, through the real binary: a
peer worker pacing parallel ranges under a bandwidth cap reads about this much per range. Model
files on the plain model-transfer listener and image blobs on the TLS data gateway, each read at
2, 8, 32 and 64 KiB/s through a small receive buffer, all at once: every reader keeps its
connection for a minute, then takes the rest of its 8 MiB file whole. A worker that gave a reader
up would not be seen at once: what its socket had queued still arrives, and only then the end."""
import base64
import hashlib
import io
import json
import os
import pathlib
import socket
import ssl
import sys
import tarfile
import threading
import time
import uuid

import pytest

from test_session import ack, await_register, controller, free_port, stop_cleanly  # noqa: F401
from test_session import worker_env  # noqa: F401
from test_lan_registry import (CONTAINERD, DATA_TOKEN, MT_TOKEN, PEER, SOURCE, ctr, lan_name,
                               peer_client_cert, registry_grant, run)
from test_staging import response
from test_session import command

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))

from docker_api_proxy import DockerApiProxy  # noqa: E402
from grant_issuer import grant, issue  # noqa: E402

REPO = "org/slow-model"
FOLDER = "models--org--slow-model"
REVISION = "5107" * 10
KIB = 1024
MIB = 1024 * KIB
FILE_BYTES = 8 * MIB
RATES_KIB = (2, 8, 32, 64)
HELD_SECONDS = 60
# The reader's socket asks for this receive buffer (the kernel doubles it): a slow reader's window
# stays small, so the worker's send queue drains only as fast as it reads.
RECEIVE_BUFFER = 8 * KIB


class OneLayerImage:
    """An image in containerd only whose single layer holds FILE_BYTES of random data."""

    def __init__(self):
        suffix = uuid.uuid4().hex[:12]
        local = f"zorv-itest/slow-reader-{suffix}:v1"
        self.repository = f"docker.io/zorv-itest/slow-reader-{suffix}"
        self.tag = "v1"
        layer = io.BytesIO()
        with tarfile.open(fileobj=layer, mode="w") as tar:
            info = tarfile.TarInfo("data.bin")
            info.size = FILE_BYTES
            tar.addfile(info, io.BytesIO(os.urandom(FILE_BYTES)))
        run("docker", "import", "-", local, input=layer.getvalue())
        saved = run("docker", "save", local).stdout
        ctr("images", "import", "--no-unpack", "-", input=saved)
        run("docker", "rmi", local)
        line = next(l for l in ctr("images", "ls").stdout.decode().splitlines()
                    if l.startswith(f"{self.repository}:{self.tag} "))
        digest = next(w for w in line.split() if w.startswith("sha256:"))
        manifest = json.loads(ctr("content", "get", digest).stdout)
        [self.layer] = [l["digest"] for l in manifest["layers"]]
        self.layer_bytes = ctr("content", "get", self.layer).stdout
        assert len(self.layer_bytes) >= FILE_BYTES

    def remove(self):
        ctr("images", "rm", f"{self.repository}:{self.tag}", check=False)


@pytest.fixture
def node(sandbox, worker_env, controller, start_worker):  # noqa: F811
    """A worker serving an 8 MiB model file on its model-transfer listener and an image with an
    8 MiB layer on its data gateway's registry."""
    if not pathlib.Path(CONTAINERD).exists():
        pytest.fail(f"dockerd's containerd is not at {CONTAINERD}; run scripts/test-services start")
    model_file = os.urandom(FILE_BYTES)
    repo = sandbox.path / "cache" / "hub" / FOLDER
    (repo / "blobs").mkdir(parents=True)
    blob = repo / "blobs" / hashlib.sha256(model_file).hexdigest()
    with open(blob, "wb") as f:
        f.write(model_file)
        # Clean in the page cache before it is served: no read of it waits for its writeback.
        f.flush()
        os.fsync(f.fileno())
    (repo / "snapshots" / REVISION).mkdir(parents=True)
    (repo / "snapshots" / REVISION / "weights.bin").symlink_to(os.path.relpath(
        blob, repo / "snapshots" / REVISION))

    image = OneLayerImage()
    transfer_port, data_port = free_port(), free_port()
    ctl = controller([{"steps": [await_register(),
                                 ack(dataToken=DATA_TOKEN, modelTransferToken=MT_TOKEN)]}])
    identity = sandbox.path / "etc" / "identity"
    leaf = ctl.ctl.pki.server(dns_names=("localhost",), ip_addresses=("127.0.0.1",))
    (identity / "data_gateway_key.pem").write_text(leaf.key_pem)
    (identity / "data_gateway_cert.pem").write_text(leaf.cert_pem + ctl.ctl.pki.intermediate.cert_pem)
    (identity / "data_token").write_text(DATA_TOKEN + "\n")
    manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    manifest.parent.mkdir(parents=True, exist_ok=True)
    manifest.write_text(json.dumps({
        "image": "x", "dataRoot": str(sandbox.path / "data"),
        "cacheDisks": [{"hostPath": str(sandbox.path / "cache")}],
        "peerServe": {"enabled": True, "maxSessions": 4, "aggregateMiBps": 0}}))
    proxy = DockerApiProxy(sandbox.path / "docker.sock").start()
    proxy.override("GET", r"/info",
                   patch={"DriverStatus": [["driver-type", "io.containerd.snapshotter.v1"]]})
    env = dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_DATA_PORT=str(data_port),
               ZORV_MODEL_TRANSFER_PORT=str(transfer_port), DOCKER_HOST=proxy.docker_host)
    env.pop("ZORV_DATA_GATEWAY")
    worker = start_worker(env)
    try:
        worker.wait_for('"data gateway listening on https://0.0.0.0"', timeout=60)
        worker.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)
        ctl.act(command("cmd:registry_config", "registry-on", {"enabled": True}))
        assert response(ctl, "registry-on", timeout=120)["success"] is True
        client_cert = peer_client_cert(ctl.ctl.pki, sandbox.path / "peer", PEER)
        yield {"worker": worker, "transfer_port": transfer_port, "data_port": data_port,
               "model_file": model_file, "image": image, "client_cert": client_cert}
        stop_cleanly(worker)
    finally:
        proxy.stop()
        image.remove()


class SlowReader(threading.Thread):
    """One GET read at `rate` bytes a second (head included) for `seconds` through a small receive
    buffer, then the rest of the body at once."""

    def __init__(self, name, connect, request, rate, seconds):
        super().__init__(name=name, daemon=True)
        self.connect, self.request, self.rate, self.seconds = connect, request, rate, seconds
        self.received = bytearray()
        self.cut = None  # (seconds, why) when the worker ended the connection early
        self.body = None

    def run(self):
        sock = self.connect()
        try:
            sock.sendall(self.request)
            sock.settimeout(0.25)
            started = time.monotonic()
            while (elapsed := time.monotonic() - started) < self.seconds:
                allowed = int(self.rate * elapsed) - len(self.received)
                if allowed <= 0:
                    time.sleep(0.05)
                    continue
                try:
                    chunk = sock.recv(min(allowed, 16 * KIB))
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                except OSError as e:
                    self.cut = (round(elapsed, 1), repr(e))
                    return
                if not chunk:
                    self.cut = (round(elapsed, 1), "closed")
                    return
                self.received += chunk
            sock.settimeout(120)
            head, _, body = bytes(self.received).partition(b"\r\n\r\n")
            length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n")
                          if l.lower().startswith(b"content-length:"))
            body = bytearray(body)
            while len(body) < length and (chunk := sock.recv(256 * KIB)):
                body += chunk
            self.body = bytes(body)
        finally:
            sock.close()


def small_buffer_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    return sock


def test_slow_steady_readers_keep_their_connections_on_both_listeners(node):
    transfer_token = issue(grant(SOURCE, "dest-slow", hf_repo=REPO, revision=REVISION), MT_TOKEN)
    model_request = (f"GET /files/models/{FOLDER}/weights.bin HTTP/1.1\r\nHost: peer\r\n"
                     f"Authorization: Bearer {transfer_token}\r\n\r\n").encode()
    image = node["image"]
    basic = "registry:" + registry_grant()
    auth = base64.b64encode(basic.encode()).decode()
    blob_request = (f"GET /v2/{lan_name(image.repository)}/blobs/{image.layer} HTTP/1.1\r\n"
                    f"Host: peer\r\nAuthorization: Basic {auth}\r\n\r\n").encode()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    cert, key, _ = node["client_cert"]
    tls.load_cert_chain(str(cert), str(key))

    listeners = {
        "model-transfer (plain)": (lambda: small_buffer_socket(node["transfer_port"]),
                                   model_request, node["model_file"]),
        "data gateway (TLS)": (lambda: tls.wrap_socket(small_buffer_socket(node["data_port"])),
                               blob_request, image.layer_bytes),
    }
    readers = []
    for listener, (connect, request, whole) in listeners.items():
        for rate in RATES_KIB:
            reader = SlowReader(f"{listener} at {rate} KiB/s", connect, request, rate * KIB,
                                HELD_SECONDS)
            reader.whole = whole
            readers.append(reader)
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(HELD_SECONDS + 180)

    cut = {r.name: r.cut for r in readers if r.cut or r.is_alive()}
    assert not cut, cut
    short = {r.name: len(r.body or b"") for r in readers if r.body != r.whole}
    assert not short, f"bodies that ended short of {FILE_BYTES} bytes or more: {short}"
    for r in readers:
        # Each read at its pace: the worker kept up.
        assert len(r.received) >= 0.8 * r.rate * HELD_SECONDS, (r.name, len(r.received))
        assert bytes(r.received).startswith(b"HTTP/1.1 200 "), (r.name, bytes(r.received[:200]))
