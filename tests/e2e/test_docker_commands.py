"""The docker command family through the real binary, the test controller and the test services'
dockerd: container commands (the Docker-API proxy in between for refusals and stalls), logs and
their cap, live log streams, the HTTP forwarder and health probe against loopback servers, and the
same commands on host processes under the process runtime.

Containers carry this test's own names and are removed at the end: the daemon is shared. The names
are outside the managed engines' prefixes: the workers of other files pass over them."""
import http.server
import json
import os
import pathlib
import signal
import socketserver
import subprocess
import sys
import threading
import time
import uuid

import pytest

from test_session import ack, await_register, command, controller, stop_cleanly  # noqa: F401
from test_session import worker_env  # noqa: F401
from test_staging import responses

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "controller"))

import controller as test_controller  # noqa: E402
from docker_api_proxy import DockerApiProxy  # noqa: E402
from test_docker_engines import engine_image, names  # noqa: E402,F401

BUSYBOX = "/bin/busybox"
PROCESS_IMAGE = "zorv/fake-engine@sha256:" + "cd" * 32
TRAILER = "\n[GPU Zorvane: log output truncated at 2 MiB]\n"
# About 3 MiB of output in 1025-byte lines.
BIG_OUTPUT = ("l=a; for i in 1 2 3 4 5 6 7 8 9 10; do l=$l$l; done; i=0; "
              "while [ $i -lt 3100 ]; do echo $l; i=$((i+1)); done; sleep 1000")


def docker(*args, check=True):
    r = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=120)
    if check:
        assert r.returncode == 0, f"docker {' '.join(args)}: {r.stderr}"
    return r.stdout.strip()


from conftest import free_port  # noqa: E402


@pytest.fixture
def proxy(sandbox):
    p = DockerApiProxy(sandbox.path / "docker-proxy.sock").start()
    yield p
    p.stop()


class Session:
    """A registered worker and its controller; ask() sends one command and returns its answer."""

    def __init__(self, ctl, worker):
        self.ctl = ctl
        self.worker = worker
        self.n = 0

    def ask(self, name, payload, timeout=90):
        self.n += 1
        rid = f"r-{self.n}"
        self.ctl.act(command(name, rid, payload))
        self.ctl.wait(lambda evs: rid in responses(self.ctl), timeout, f"response {rid} ({name})")
        return responses(self.ctl)[rid]

    def data(self, name, payload, timeout=90):
        answer = self.ask(name, payload, timeout)
        assert answer["success"], answer
        return answer.get("data")

    def error(self, name, payload, timeout=90):
        answer = self.ask(name, payload, timeout)
        assert not answer["success"], answer
        return answer["error"]

    def chunks(self, stream_id):
        return [m["payload"] for m in self.ctl.messages()
                if m["type"] == "worker:log_chunk" and m["payload"]["streamId"] == stream_id]


@pytest.fixture
def session(controller, start_worker, worker_env, monkeypatch):
    # Answers of several MiB are read whole, not by their digest.
    monkeypatch.setattr(test_controller, "TEXT_EVENT_LIMIT", 32 << 20)

    def make(**env):
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, **env))
        ctl.wait_message("worker:register")
        return Session(ctl, w)
    return make


def test_container_commands(session, engine_image, names, proxy):
    s = session(DOCKER_HOST=proxy.docker_host)
    # On the host's network: no published ports and no GPU requests, whatever the payload says.
    name = names()
    port = free_port()
    cid = s.data("cmd:docker_launch", {
        "image": engine_image, "name": name, "networkMode": "host", "gpuIds": [0],
        "ports": {"8000/tcp": port}, "env": {"ENGINE_PORT": str(port)}})
    created = json.loads(docker("inspect", cid))[0]
    assert created["Name"] == "/" + name
    assert created["HostConfig"]["NetworkMode"] == "host"
    assert not created["HostConfig"].get("PortBindings")
    assert not created["HostConfig"].get("DeviceRequests")
    assert f"ENGINE_PORT={port}" in created["Config"]["Env"]

    state = s.data("cmd:docker_inspect", {"containerId": cid})
    assert json.dumps(state) == json.dumps({"state": {"running": True, "exitCode": 0,
                                                      "oomKilled": False, "status": "running"}})
    assert s.data("cmd:docker_stop", {"containerId": name}) is None
    assert s.data("cmd:docker_inspect", {"containerId": cid})["state"]["running"] is False
    assert s.data("cmd:docker_start", {"containerId": cid}) is None
    assert s.data("cmd:docker_restart", {"containerId": cid}) is None
    assert s.data("cmd:docker_inspect", {"containerId": cid})["state"]["status"] == "running"
    assert s.data("cmd:docker_stop", {"containerId": cid, "force": True}) is None
    stopped = s.data("cmd:docker_inspect", {"containerId": cid})["state"]
    assert stopped["running"] is False and stopped["exitCode"] == 137
    paths = [(r["method"], r["path"], r["query"]) for r in proxy.requests()]
    assert ("POST", f"/containers/{name}/stop", "t=30") in paths
    assert ("POST", f"/containers/{cid}/restart", "t=30") in paths
    assert ("POST", f"/containers/{cid}/kill", "") in paths

    assert s.data("cmd:docker_remove", {"containerId": cid}) is None
    assert not docker("ps", "-aq", "--filter", f"name=^{name}$")
    assert s.data("cmd:docker_remove", {"containerId": cid}) is None  # gone: 404
    # A removal already under way counts as done; any other conflict does not.
    proxy.override("DELETE", r"/containers/[^/]+", times=1, respond={
        "status": 409, "body": {"message": "removal of container x is already in progress"}})
    assert s.data("cmd:docker_remove", {"containerId": "x"}) is None
    proxy.override("DELETE", r"/containers/[^/]+", times=1, respond={
        "status": 409, "body": {"message": "You cannot remove a running container"}})
    assert s.error("cmd:docker_remove", {"containerId": "x"}).startswith(
        "remove_container: Docker API error 409 for DELETE /containers/x")
    # An id is one path segment, whatever it holds.
    assert s.error("cmd:docker_inspect", {"containerId": "../../_ping"}).startswith(
        "inspect_container: ")
    assert any(r["path"] == "/containers/..%2F..%2F_ping/json" for r in proxy.requests())

    # A start that fails removes what was created; the error is the start's.
    failing = names()
    proxy.override("POST", r"/containers/[^/]+/start", times=1, respond={
        "status": 500, "body": {"message": "could not select device driver"}})
    error = s.error("cmd:docker_launch", {"image": engine_image, "name": failing})
    assert error.startswith("start_container: Docker API error 500")
    assert error.endswith(": could not select device driver")
    assert ("DELETE", "force=true") in [(r["method"], r["query"].split("&")[1])
                                        for r in proxy.requests() if r["method"] == "DELETE"]
    assert not docker("ps", "-aq", "--filter", f"name=^{failing}$")
    stop_cleanly(s.worker)


def test_logs_and_wait_exit(session, engine_image, names):
    s = session()
    big = names()
    docker("run", "-d", "--name", big, engine_image, "sh", "-c", BIG_OUTPUT)
    expected_line = "a" * 1024 + "\n"
    deadline = time.monotonic() + 60
    while len(docker("logs", big)) < 3000 * 1025 and time.monotonic() < deadline:
        time.sleep(0.2)
    text = s.data("cmd:docker_logs", {"containerId": big, "tail": 10000})
    assert len(text) == 2 * 1024 * 1024 + 46
    assert text.endswith(TRAILER)
    assert text[:2 * 1024 * 1024] == (expected_line * 2100)[:2 * 1024 * 1024]
    assert s.data("cmd:docker_logs", {"containerId": big, "tail": 1}) == expected_line
    for tail in (0, 10001):
        assert s.error("cmd:docker_logs", {"containerId": big, "tail": tail}) == \
            "bad payload: tail must be between 1 and 10000"

    waited = names()
    docker("run", "-d", "--name", waited, engine_image, "sh", "-c", "sleep 1; exit 7")
    assert s.data("cmd:docker_wait_exit", {"containerId": waited, "timeoutMs": 30000}) == \
        {"exitCode": 7}
    assert s.error("cmd:docker_wait_exit", {"containerId": big, "timeoutMs": 0}) == \
        f"container {big} did not exit within 0ms"
    stop_cleanly(s.worker)


def worker_sockets_to(path, pid):
    """The worker's Unix sockets connected to the listener at `path`, by `ss -xp`."""
    listing = subprocess.run(["ss", "-xp"], capture_output=True, text=True, timeout=30).stdout
    rows = [line.split() for line in listing.splitlines()]
    # Columns: netid, state, recv-q, send-q, local address, its inode, peer address, its inode.
    peers_of_listener = {r[7] for r in rows if len(r) >= 8 and r[4] == str(path)}
    return [r for r in rows if len(r) >= 8 and any(f"pid={pid}," in c for c in r[8:])
            and r[5] in peers_of_listener]


def await_worker_sockets(proxy, pid, count, what):
    """Waits until the worker holds `count` connections to the proxy. Other files' engines on the
    shared daemon make the worker list and inspect containers at moments of its own, one
    connection each: a count that is wrong for good still fails."""
    proxy.wait(lambda: len(worker_sockets_to(proxy.path, pid)) == count, timeout=5, what=what)


def test_a_stalled_daemon_call_is_abandoned_with_its_connection(session, names, proxy):
    s = session(DOCKER_HOST=proxy.docker_host)
    pid = s.worker.proc.pid
    # The events watcher keeps its own connection open throughout.
    proxy.wait(lambda: proxy.open_connections() == 1 and
               any(r["path"] == "/events" for r in proxy.requests()), what="the events stream")
    await_worker_sockets(proxy, pid, 1, "the events stream as the only connection")
    proxy.override("GET", r"/containers/[^/]+/json", stall=True)
    started = time.monotonic()
    s.ctl.act(command("cmd:docker_inspect", "stalled", {"containerId": "stalled"}))
    proxy.wait(lambda: any(r["path"] == "/containers/stalled/json" for r in proxy.requests()),
               what="the stalled inspect")
    await_worker_sockets(proxy, pid, 2, "the stalled inspect's own connection")
    s.ctl.wait(lambda evs: "stalled" in responses(s.ctl), 60, "the time-out")
    answer = responses(s.ctl)["stalled"]
    assert answer["error"] == "docker_inspect exceeded worker timeout of 15000ms"
    assert time.monotonic() - started >= 15
    # The worker closed its end at once: the proxy saw the connection end, and `ss` lists only
    # the events stream among the worker's sockets connected to the proxy.
    proxy.wait(lambda: proxy.open_connections() == 1, timeout=5, what="the connection closed")
    await_worker_sockets(proxy, pid, 1, "the stalled connection closed by the worker")
    stop_cleanly(s.worker)


def test_log_streams(session, engine_image, names):
    s = session()
    lines = names()
    # The numbered lines are on file before the stream starts and are read in one piece; the rest
    # is followed as the container writes it. Every line comes through once, in order, and the end
    # comes once the container has exited: a piece the stream loses shows here.
    docker("run", "-d", "--name", lines, engine_image, "sh", "-c",
           "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done; "
           "while [ ! -e /tmp/go ]; do echo waiting; sleep 0.2; done; echo bye; sleep 2")
    deadline = time.monotonic() + 60
    while "waiting" not in docker("logs", lines):
        assert time.monotonic() < deadline, "the container's numbered lines"
        time.sleep(0.1)
    assert s.data("cmd:log_stream_start",
                  {"containerId": lines, "streamId": "numbered", "tail": 1000}) == {"started": True}
    numbered = "".join(f"line {i}\n" for i in range(300))
    s.ctl.wait(lambda evs: "".join(c["data"] for c in s.chunks("numbered")).count("waiting") >= 3,
               60, "lines the stream followed")
    docker("exec", lines, "sh", "-c", ": > /tmp/go")
    chunks = s.ctl.wait(lambda evs: (lambda c: c if c and c[-1].get("eof") else None)(
        s.chunks("numbered")), 60, "the stream's final chunk")
    assert [c["seq"] for c in chunks] == list(range(len(chunks)))
    assert all(list(c)[:4] == ["nodeId", "streamId", "seq", "data"] for c in chunks)
    assert "error" not in chunks[-1] and all("eof" not in c for c in chunks[:-1])
    text = "".join(c["data"] for c in chunks)
    assert text.startswith(numbered), text[:2000]
    followed = text[len(numbered):].splitlines()
    assert set(followed) <= {"waiting", "bye"}, followed
    assert "bye" not in followed[:-1], followed
    assert text == docker("logs", lines) + "\n"

    missing = s.data("cmd:log_stream_start",
                     {"containerId": "no-such-" + uuid.uuid4().hex, "streamId": "gone", "tail": 5})
    assert missing == {"started": True}
    [final] = s.ctl.wait(lambda evs: s.chunks("gone"), 30, "the error chunk")
    assert final["seq"] == 0 and final["data"] == "" and final["eof"] is True
    assert "No such container" in final["error"]

    # 32 at once; the 33rd is refused until one is stopped. A stopped stream sends nothing more.
    quiet = names()
    docker("run", "-d", "--name", quiet, engine_image, "sleep", "1000")
    for i in range(32):
        assert s.data("cmd:log_stream_start",
                      {"containerId": quiet, "streamId": f"q{i}", "tail": 1}) == {"started": True}
    assert s.error("cmd:log_stream_start", {"containerId": quiet, "streamId": "q32", "tail": 1}) \
        == "too many log streams"
    assert s.data("cmd:log_stream_stop", {"streamId": "q0"}) == {"stopped": True}
    assert s.data("cmd:log_stream_stop", {"streamId": "q0"}) == {"stopped": False}
    assert s.data("cmd:log_stream_start",
                  {"containerId": quiet, "streamId": "q32", "tail": 1}) == {"started": True}
    for i in range(1, 33):
        assert s.data("cmd:log_stream_stop", {"streamId": f"q{i}"}) == {"stopped": True}
    time.sleep(1.5)  # more than two flush intervals
    assert all(c["streamId"] not in {f"q{i}" for i in range(33)} for c in
               (m["payload"] for m in s.ctl.messages() if m["type"] == "worker:log_chunk"))
    stop_cleanly(s.worker)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes = {}

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.seen.append((self.command, self.path, body, dict(self.headers)))
        path = self.path.split("?")[0]
        if path.startswith("/chain/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                return self._send(200, b"end of chain")
            return self._send(302, b"", {"Location": f"/chain/{n - 1}"})
        if path == "/to":
            return self._send(302, b"", {"Location": self.path.split("?to=")[1]})
        if path == "/declared-9mib":
            self.send_response(200)
            self.send_header("Content-Length", str(9 << 20))
            self.end_headers()
            self.wfile.write(b"x" * 1024)
            return
        if path in ("/streamed-9mib", "/streamed-8mib"):
            size = (9 << 20) if path == "/streamed-9mib" else (8 << 20)
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            for _ in range(size // (64 << 10)):
                self.wfile.write(b"y" * (64 << 10))
            return
        if path == "/echo":
            return self._send(201, body, {"X-Method": self.command,
                                          "X-Latin": "caf\xe9".encode("latin-1").decode("latin-1")})
        if path == "/health":
            return self._send(200, b"ok")
        return self._send(404, b"nothing here")

    def _send(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _answer

    def do_post(self):
        return self._answer()


class LoopbackServer:
    def __init__(self, host="127.0.0.1"):
        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True
        self.server = Server((host, 0), _Handler)
        self.server.seen = []
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def local_address():
    """An address of this machine other than loopback (requests to it stay on the machine)."""
    for addr in subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split():
        if "." in addr and not addr.startswith(("127.", "169.254.")):
            return addr
    pytest.fail("this machine has no non-loopback IPv4 address to test the allow list with")


def test_http_forward_and_health_check(session):
    local = LoopbackServer()
    lan_ip = local_address()
    lan = LoopbackServer("0.0.0.0")
    other = LoopbackServer("0.0.0.0")
    try:
        s = session(ZORV_HTTP_FORWARD_ALLOWED_HOSTS=f"{lan_ip}:{lan.port}, 169.254.169.254")
        base = f"http://127.0.0.1:{local.port}"
        end = s.data("cmd:http_forward", {"url": f"{base}/chain/5", "method": "GET"})
        assert end["status"] == 200 and end["body"] == "end of chain"
        assert list(end) == ["status", "headers", "body"]
        assert s.error("cmd:http_forward", {"url": f"{base}/chain/6", "method": "GET"}) == \
            "http_forward: more than 5 redirects"
        assert s.data("cmd:http_forward", {"url": f"{base}/missing", "method": "GET"})["status"] \
            == 404

        # The allow list: a listed host:port, the same host on another port, redirects to both.
        at_lan = s.data("cmd:http_forward", {"url": f"http://{lan_ip}:{lan.port}/echo",
                                             "method": "GET"})
        assert at_lan["status"] == 201
        refused = (f"http_forward: host {lan_ip} is not allowed — add it to "
                   "ZORV_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)")
        assert s.error("cmd:http_forward", {"url": f"http://{lan_ip}:{other.port}/echo",
                                            "method": "GET"}) == "bad payload: " + refused
        assert s.error("cmd:http_forward", {
            "url": f"{base}/to?to=http://{lan_ip}:{other.port}/echo", "method": "GET"}) == \
            "http_forward: redirect refused: " + refused
        assert other.server.seen == []
        via = s.data("cmd:http_forward", {"url": f"{base}/to?to=http://{lan_ip}:{lan.port}/echo",
                                          "method": "GET"})
        assert via["status"] == 201

        # Bodies: only for POST, PUT and PATCH as written; headers go along.
        posted = s.data("cmd:http_forward", {"url": f"{base}/echo", "method": "POST",
                                             "headers": {"X-Trace": "t1"}, "body": "héllo"})
        assert posted["body"] == "héllo" and posted["headers"]["x-method"] == "POST"
        assert "x-latin" not in posted["headers"]
        method, _, body, headers = local.server.seen[-1]
        assert (method, body, headers["X-Trace"]) == ("POST", "héllo".encode(), "t1")
        s.data("cmd:http_forward", {"url": f"{base}/echo", "method": "post", "body": "b"})
        assert local.server.seen[-1][:3] == ("post", "/echo", b"")
        s.data("cmd:http_forward", {"url": f"{base}/echo", "method": "GET", "body": "b"})
        assert local.server.seen[-1][2] == b""
        assert s.error("cmd:http_forward", {"url": f"{base}/echo", "method": "G(T"}) == \
            "bad payload: method: invalid HTTP method"
        assert s.error("cmd:http_forward", {"url": f"{base}/echo", "method": "GET",
                                            "headers": {"a:b": "1"}}) == \
            "bad payload: header name a:b: invalid HTTP header name"

        # The 8 MiB cap: a declared length past it, a stream past it, a stream exactly at it.
        cap = "http_forward: response body exceeds the 8388608-byte cap"
        assert s.error("cmd:http_forward", {"url": f"{base}/declared-9mib", "method": "GET"}) \
            == cap
        assert s.error("cmd:http_forward", {"url": f"{base}/streamed-9mib", "method": "GET"}) \
            == cap
        exact = s.data("cmd:http_forward", {"url": f"{base}/streamed-8mib", "method": "GET"})
        assert exact["body"] == "y" * (8 << 20)

        # The health probe: loopback and the path as the request target only.
        assert s.data("cmd:health_check", {"port": local.port, "path": "/health",
                                           "timeoutMs": 0}) is None
        assert s.error("cmd:health_check", {"port": local.port, "path": "@169.254.169.254/x",
                                            "timeoutMs": 0}) == \
            'bad payload: path must be empty or begin with "/"'
        dead = free_port()
        assert s.error("cmd:health_check", {"port": dead, "path": "/health", "timeoutMs": 0}) == \
            f"health check on port {dead}/health timed out after 0ms"
        stop_cleanly(s.worker)
    finally:
        local.stop()
        lan.stop()
        other.stop()


def test_link_local_targets_are_refused_before_any_connection(sandbox, controller, worker_env,
                                                              worker_binary, tmp_path):
    local = LoopbackServer()
    trace = tmp_path / "connect.trace"
    ctl = controller([{"steps": [await_register(), ack()]}])
    env = dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
               ZORV_HTTP_FORWARD_ALLOWED_HOSTS="169.254.169.254, [fe80::1], 0xa9fea9fe")
    proc = subprocess.Popen(["strace", "-f", "-e", "trace=connect", "-o", str(trace),
                             worker_binary, "run"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        ctl.wait_message("worker:register", timeout=60)
        s = Session(ctl, None)
        for url in ("http://169.254.169.254/latest/meta-data/", "http://0xa9fea9fe/",
                    "http://[fe80::1]/", "http://169.254.43518/"):
            error = s.error("cmd:http_forward", {"url": url, "method": "GET"})
            assert error.startswith("bad payload: http_forward: link-local address ")
            assert error.endswith(" is never an allowed target")
        redirected = s.error("cmd:http_forward", {
            "url": f"http://127.0.0.1:{local.port}/to?to=http://0xa9fea9fe/", "method": "GET"})
        assert redirected == ("http_forward: redirect refused: http_forward: link-local address "
                              "169.254.169.254 is never an allowed target")
        assert s.error("cmd:health_check", {"port": 80, "path": "@169.254.169.254/x",
                                            "timeoutMs": 0}).startswith("bad payload: ")
    finally:
        # The worker is strace's child: it is stopped itself, and strace ends with it.
        children = pathlib.Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
        for child in children:
            os.kill(int(child), signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=30)
            local.stop()
    calls = trace.read_text()
    assert "connect(" in calls  # the trace works: the controller connection is in it
    for needle in ("169.254", "fe80", "a9fe"):
        assert needle not in calls, [line for line in calls.splitlines() if needle in line]


ENGINE_SCRIPT = """#!/bin/sh
# A host engine: prints a line, then serves www on the port, or exits with a given code.
echo "engine $1 started"
if [ "$1" = exit ]; then exit "$2"; fi
exec /bin/busybox httpd -f -p "127.0.0.1:$1" -h "$2"
"""


def test_docker_commands_on_host_processes(session, tmp_path):
    script = tmp_path / "engine.sh"
    script.write_text(ENGINE_SCRIPT)
    script.chmod(0o755)
    www = tmp_path / "www"
    www.mkdir()
    (www / "health").write_text("ok\n")
    run_dir = tmp_path / "run-dir"
    run_dir.mkdir()
    s = session(ZORV_ENGINE_RUNTIME="process", ZORV_ENGINE_IMAGE_DIGEST=PROCESS_IMAGE,
                ZORV_RUNTIME_DIR=str(run_dir), ZORV_PROCESS_ENGINE_COMMAND=f"  {script}  ")
    port = free_port()
    wid = s.data("cmd:docker_launch", {"image": PROCESS_IMAGE, "name": "web",
                                       "command": f"{port} {www}", "env": {"A": "1", "B": 2},
                                       "gpuIds": ["x"], "ports": {"1/tcp": 2}})
    assert wid.startswith("process-web-") and wid.removeprefix("process-web-").isdigit()
    saved = json.loads((run_dir / "process-workloads.json").read_text())
    assert [w["workload_id"] for w in saved["workloads"]] == [wid]
    assert s.data("cmd:health_check", {"port": port, "path": "/health", "timeoutMs": 20000}) \
        is None
    assert s.data("cmd:docker_inspect", {"containerId": wid}) == \
        {"id": wid, "state": {"running": True}}
    assert s.error("cmd:docker_wait_exit", {"containerId": wid, "timeoutMs": 0}) == \
        "process wait timed out"

    # Stop keeps the record (and its log); start spawns it again; remove forgets it.
    assert s.data("cmd:docker_stop", {"containerId": wid}) is None
    assert s.data("cmd:docker_inspect", {"containerId": wid})["state"]["running"] is False
    assert f"engine {port} started" in s.data("cmd:docker_logs", {"containerId": wid})
    assert s.data("cmd:docker_start", {"containerId": wid}) is None
    assert s.data("cmd:docker_inspect", {"containerId": wid})["state"]["running"] is True
    assert s.data("cmd:docker_restart", {"containerId": wid}) is None
    assert s.data("cmd:health_check", {"port": port, "path": "/health", "timeoutMs": 20000}) \
        is None
    assert s.data("cmd:docker_remove", {"containerId": wid}) is None
    assert s.data("cmd:docker_inspect", {"containerId": wid}) == \
        {"id": wid, "state": {"running": False}}
    assert s.data("cmd:docker_logs", {"containerId": wid}) == ""
    assert s.data("cmd:docker_wait_exit", {"containerId": wid, "timeoutMs": 0}) == \
        {"statusCode": None}
    assert s.error("cmd:docker_start", {"containerId": wid}) == "process workload not found"

    exiting = s.data("cmd:docker_launch", {"image": PROCESS_IMAGE, "command": "exit 3"})
    assert exiting.startswith("process-engine-")
    assert s.data("cmd:docker_wait_exit", {"containerId": exiting, "timeoutMs": 20000}) == \
        {"statusCode": 3}
    assert s.error("cmd:docker_inspect", {}) == "bad payload: containerId is required"
    assert s.error("cmd:docker_launch", {"image": "zorv/other@sha256:" + "ef" * 32}).startswith(
        "capability unavailable: engine mismatch")
    stop_cleanly(s.worker)


def test_process_launch_needs_the_engine_command(session):
    s = session(ZORV_ENGINE_RUNTIME="process", ZORV_ENGINE_IMAGE_DIGEST=PROCESS_IMAGE,
                ZORV_PROCESS_ENGINE_COMMAND=" \t ")
    assert s.error("cmd:docker_launch", {"image": PROCESS_IMAGE}) == \
        "capability unavailable: ZORV_PROCESS_ENGINE_COMMAND is required for process runtime"
    assert s.error("cmd:docker_launch", {}) == "bad payload: image is required"
    stop_cleanly(s.worker)
