"""The LAN image registry of the real binary's data gateway over dockerd's own containerd: a
two-layer image that lives in containerd only, pulled by dockerd through the gateway (client
certificate and a registry grant) and run; the same image by curl, header by header; and the
registry module's switch behind a Docker-API proxy that reports the containerd image store.

dockerd presents its client certificate only to registries it treats as secure, and it treats
127.0.0.0/8 as insecure: the pull goes to a non-loopback address of this host."""
import datetime
import hashlib
import io
import json
import pathlib
import shutil
import socket
import subprocess
import sys
import tarfile
import uuid

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from test_session import ack, await_register, command, controller, free_port, stop_cleanly  # noqa: F401
from test_session import worker_env  # noqa: F401
from test_staging import response

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))

from docker_api_proxy import DockerApiProxy  # noqa: E402
from grant_issuer import grant, issue  # noqa: E402

CONTAINERD = "/run/docker/containerd/containerd.sock"
DATA_TOKEN = "data-tok"
MT_TOKEN = "mt-tok"
SOURCE = "worker-test-1"  # the test controller's worker id
PEER = "worker-peer-7"


def run(*args, input=None, timeout=300, check=True):
    r = subprocess.run(list(args), input=input, capture_output=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: {r.stderr.decode(errors='replace')}")
    return r


def ctr(*args, **kw):
    return run("ctr", "-a", CONTAINERD, "-n", "moby", *args, **kw)


def host_address():
    """An IPv4 address of this host outside 127.0.0.0/8."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent for a UDP connect
            address = s.getsockname()[0]
        except OSError:
            address = ""
    if not address or address.startswith("127."):
        out = run("hostname", "-I").stdout.decode().split()
        address = next((a for a in out if "." in a and not a.startswith("127.")), "")
    if not address:
        pytest.fail("this host has no non-loopback IPv4 address")
    return address


def registry_grant(dest=PEER, kind="registry", key=DATA_TOKEN, **extra):
    # Issued for another repository: a registry grant opens every image of the node.
    return issue(grant(SOURCE, dest, kind=kind, hf_repo="some/other", **extra), key)


def lan_name(repository):
    return "zorv/" + repository.encode().hex()


def peer_client_cert(pki, directory, worker_id):
    """A client certificate of the controller's CA naming `worker_id` in a SAN URI."""
    key = ec.generate_private_key(ec.SECP256R1())
    start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, worker_id)]))
            .issuer_name(pki.intermediate.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(start + datetime.timedelta(hours=2))
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), False)
            .add_extension(x509.SubjectAlternativeName(
                [x509.UniformResourceIdentifier(f"zorv://worker/{worker_id}?role=peer")]), False)
            .sign(pki.intermediate.key, hashes.SHA256()))
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "client.cert").write_bytes(
        cert.public_bytes(serialization.Encoding.PEM) +
        pki.intermediate.cert.public_bytes(serialization.Encoding.PEM))
    (directory / "client.key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    (directory / "client.key").chmod(0o600)
    (directory / "ca.crt").write_text(pki.root.cert_pem)
    return directory / "client.cert", directory / "client.key", directory / "ca.crt"


def unique_rootfs(marker):
    """A busybox root file system with a file of its own, so that no layer of it is on dockerd."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        def add(name, data, mode=0o644):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
        add("bin/busybox", pathlib.Path("/bin/busybox").read_bytes(), 0o755)
        for applet in ("sh", "cat", "echo"):
            link = tarfile.TarInfo(f"bin/{applet}")
            link.type, link.linkname = tarfile.SYMTYPE, "busybox"
            tar.addfile(link)
        add("marker", marker.encode())
    return out.getvalue()


class ContainerdImage:
    """A two-layer image (a busybox root file system of its own plus one committed file) in
    containerd only: dockerd has none of its layers."""

    def __init__(self):
        suffix = uuid.uuid4().hex[:12]
        base = f"zorv-itest/lan-registry-base-{suffix}:v1"
        self.local = f"zorv-itest/lan-registry-{suffix}:v1"
        self.repository = f"docker.io/zorv-itest/lan-registry-{suffix}"
        self.tag = "v1"
        run("docker", "import", "-", base, input=unique_rootfs(suffix))
        box = f"zorv-lan-registry-{suffix}"
        try:
            run("docker", "create", "--name", box, base, "sh", "-c", "echo layered > /layer.txt")
            run("docker", "start", "-a", box)
            run("docker", "commit", box, self.local)
        finally:
            run("docker", "rm", "-f", box, check=False)
        saved = run("docker", "save", self.local).stdout
        ctr("images", "import", "--no-unpack", "-", input=saved)
        # Every dockerd-side copy goes: the layers have to travel.
        run("docker", "rmi", self.local, base)
        line = next(l for l in ctr("images", "ls").stdout.decode().splitlines()
                    if l.startswith(f"{self.repository}:{self.tag} "))
        self.digest = next(w for w in line.split() if w.startswith("sha256:"))
        self.manifest = ctr("content", "get", self.digest).stdout
        parsed = json.loads(self.manifest)
        self.media_type = parsed["mediaType"]
        self.layers = [l["digest"] for l in parsed["layers"]]
        self.blobs = [parsed["config"]["digest"]] + self.layers
        assert len(self.layers) == 2, parsed

    def remove(self):
        ctr("images", "rm", f"{self.repository}:{self.tag}", check=False)


@pytest.fixture
def containerd_image():
    if not pathlib.Path(CONTAINERD).exists():
        pytest.fail(f"dockerd's containerd is not at {CONTAINERD}; run scripts/test-services start")
    image = ContainerdImage()
    yield image
    image.remove()


class RegistryNode:
    def __init__(self, sandbox, ctl, worker, port, address, proxy):
        self.sandbox, self.ctl, self.worker = sandbox, ctl, worker
        self.port, self.address, self.proxy = port, address, proxy
        self.requests = 0

    def command(self, name, payload=None, timeout=120):
        self.requests += 1
        request_id = f"r-{self.requests}"
        self.ctl.act(command(name, request_id, payload))
        return response(self.ctl, request_id, timeout=timeout)

    def curl(self, method, path, *extra, cert=None, user=None, host=None):
        """(status, headers lower-cased, body) of one request."""
        args = ["curl", "-q", "-sS", "-k", "--http1.1", "--path-as-is", "--max-time", "120"]
        # -I prints the head on standard output itself; anything after it would be a body.
        args += ["-I"] if method == "HEAD" else ["-D", "-", "-X", method]
        if cert:
            args += ["--cert", str(cert[0]), "--key", str(cert[1])]
        if user is not None:
            args += ["-u", user]
        r = subprocess.run(args + list(extra) +
                           [f"https://{host or '127.0.0.1'}:{self.port}{path}"],
                           capture_output=True, timeout=180)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
        return status, headers, body


@pytest.fixture
def registry_node(sandbox, worker_env, controller, start_worker):
    address = host_address()
    port = free_port()
    ctl = controller([{"steps": [await_register(),
                                 ack(dataToken=DATA_TOKEN, modelTransferToken=MT_TOKEN)]}])
    identity = sandbox.path / "etc" / "identity"
    leaf = ctl.ctl.pki.server(dns_names=("localhost",), ip_addresses=("127.0.0.1", address))
    (identity / "data_gateway_key.pem").write_text(leaf.key_pem)
    (identity / "data_gateway_cert.pem").write_text(leaf.cert_pem + ctl.ctl.pki.intermediate.cert_pem)
    (identity / "data_token").write_text(DATA_TOKEN + "\n")
    manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    manifest.parent.mkdir(parents=True, exist_ok=True)
    manifest.write_text(json.dumps({"image": "x", "dataRoot": str(sandbox.path / "data"),
                                    "peerServe": {"aggregateMiBps": 0}}))
    # The worker's Docker is the real one behind a proxy that reports a containerd snapshotter.
    proxy = DockerApiProxy(sandbox.path / "docker.sock").start()
    proxy.override("GET", r"/info",
                   patch={"DriverStatus": [["driver-type", "io.containerd.snapshotter.v1"]]})
    env = dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_DATA_PORT=str(port),
               DOCKER_HOST=proxy.docker_host)
    env.pop("ZORV_DATA_GATEWAY")
    worker = start_worker(env)
    worker.wait_for('"data gateway listening on https://0.0.0.0"', timeout=60)
    node = RegistryNode(sandbox, ctl, worker, port, address, proxy)
    yield node
    stop_cleanly(worker)
    proxy.stop()


def test_switch_refusals_and_curl_matrix(registry_node, containerd_image, sandbox):
    node, image = registry_node, containerd_image
    cert = peer_client_cert(node.ctl.ctl.pki, sandbox.path / "peer", PEER)
    user = "registry:" + registry_grant()
    name = lan_name(image.repository)

    # Off until the controller switches it on.
    assert node.curl("GET", "/v2/", cert=cert, user=user)[0] == 404
    for payload in ({}, {"enabled": "true"}):
        assert node.command("cmd:registry_config", payload)["error"] == \
            "bad payload: enabled is required"
    before = len([m for m in node.ctl.messages() if m["type"] == "worker:images_event"])
    reply = node.command("cmd:registry_config", {"enabled": True})
    assert reply["data"] == {"enabled": True, "ready": True,
                             "detail": "containerd namespace moby is readable"}, reply
    events = [m for m in node.ctl.messages() if m["type"] == "worker:images_event"]
    assert len(events) == before + 1

    status, headers, body = node.curl("GET", "/v2/", cert=cert, user=user)
    assert (status, headers["docker-distribution-api-version"], body) == (200, "registry/2.0", b"")
    assert node.curl("POST", "/v2/", cert=cert)[0] == 405

    challenge = 'Basic realm="zorv"'
    refused = {
        "no credentials": dict(cert=cert),
        "another user": dict(cert=cert, user="docker:" + registry_grant()),
        "a models grant": dict(cert=cert, user="registry:" + registry_grant(kind="models")),
        "a grant for another worker": dict(cert=cert, user="registry:" + registry_grant("w-9")),
        "keyed with the model-transfer token": dict(
            cert=cert, user="registry:" + registry_grant(key=MT_TOKEN)),
        "expired": dict(cert=cert, user="registry:" + registry_grant(expires_at=1000)),
        "no client certificate": dict(user=user),
    }
    for what, kw in refused.items():
        status, headers, _ = node.curl("GET", "/v2/", **kw)
        assert (status, headers.get("www-authenticate")) == (401, challenge), what
    status, headers, _ = node.curl("GET", "/v2/", "-H", "Authorization: Basic cmVnaXN0cnk6eA",
                                   cert=cert)
    assert (status, headers.get("www-authenticate")) == (401, challenge), "bad base64"

    for reference in (image.tag, image.digest):
        for method in ("GET", "HEAD"):
            status, headers, body = node.curl(method, f"/v2/{name}/manifests/{reference}",
                                              cert=cert, user=user)
            assert status == 200, (method, reference)
            assert headers["content-type"] == image.media_type
            assert headers["content-length"] == str(len(image.manifest))
            assert headers["docker-content-digest"] == image.digest
            assert body == (image.manifest if method == "GET" else b"")
    for digest in image.blobs:
        want = ctr("content", "get", digest).stdout
        status, headers, body = node.curl("GET", f"/v2/{name}/blobs/{digest}", cert=cert,
                                          user=user)
        assert (status, headers["content-length"]) == (200, str(len(want)))
        assert headers["docker-content-digest"] == digest
        assert hashlib.sha256(body).hexdigest() == digest.split(":")[1]
        assert body == want

    for path in (f"/v2/{name}/manifests/no-such-tag", f"/v2/{name}/blobs/sha256:" + "0" * 64,
                 f"/v2/zorv/616/manifests/{image.tag}", f"/v2/zorv/zz/manifests/{image.tag}"):
        assert node.curl("GET", path, cert=cert, user=user)[0] == 404, path

    reply = node.command("cmd:registry_config", {"enabled": False})
    assert reply["data"] == {"enabled": False, "ready": False,
                             "detail": "LAN image registry disabled"}
    assert node.curl("GET", "/v2/", cert=cert, user=user)[0] == 404


def test_dockerd_pulls_and_runs_an_image_from_containerd_only(registry_node, containerd_image,
                                                             sandbox):
    node, image = registry_node, containerd_image
    assert node.command("cmd:registry_config", {"enabled": True})["success"] is True
    address = f"{node.address}:{node.port}"
    certs = pathlib.Path("/etc/docker/certs.d") / address
    peer_client_cert(node.ctl.ctl.pki, certs, PEER)
    # The peer's view of the image: this node's gateway and the LAN name of its repository.
    remote = f"{address}/{lan_name(image.repository)}:{image.tag}"
    config = sandbox.path / "docker-config"
    config.mkdir()
    docker = ["docker", "--config", str(config)]
    try:
        run(*docker, "login", "-u", "registry", "--password-stdin", address,
            input=registry_grant().encode())
        pulled = run(*docker, "pull", remote, timeout=600).stdout.decode()
        # Both layers came through the gateway.
        assert pulled.count("Pull complete") == 2 and "Already exists" not in pulled, pulled
        out = run(*docker, "run", "--rm", remote, "cat", "/layer.txt").stdout
        assert out == b"layered\n"
    finally:
        run("docker", "rmi", "-f", remote, check=False)
        shutil.rmtree(certs, ignore_errors=True)
