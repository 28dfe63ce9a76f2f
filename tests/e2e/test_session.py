"""Controller sessions of the real binary against the test controller: registration, commands,
keep-alive, every way a session ends, and the stop signal at each wait."""
import datetime
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tarfile
import time
import uuid

import pytest
from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "controller"))

from session_script import (SessionController, ack, await_register, close, command,  # noqa: E402
                            message, reject)

FAKE_NVML_DIR = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", "")) / "tests" / "fakes" / "nvml"
PROTOCOL_REVISION_RE = re.compile(r"^[0-9a-f]{64}$")
TARGET = "gpu_zorvane_worker::connection"


def gpus(n):
    return [{"name": "NVIDIA H100 80GB HBM3",
             "uuid": f"GPU-{i:08x}-2222-3333-4444-555555555555",
             "pci_bus_id": f"00000000:{0x17 + i:02x}:00.0",
             "memory": {"total": 85520809984, "used": 1073741824, "free": 84447068160}}
            for i in range(n)]


@pytest.fixture
def worker_env(sandbox):
    lib = FAKE_NVML_DIR / "libnvidia-ml.so.1"
    if not lib.exists():
        pytest.fail(f"the fake NVML library is not built at {lib}")
    scenario = sandbox.path / "nvml-scenario.json"
    scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": gpus(2)}))
    return dict(sandbox.env, ZORV_LOG_FORMAT="json", LD_LIBRARY_PATH=str(FAKE_NVML_DIR),
                ZORV_FAKE_NVML_SCENARIO=str(scenario), ZORV_DATA_GATEWAY="off")


@pytest.fixture
def controller(sandbox):
    made = []

    def make(connections, **kwargs):
        c = SessionController(sandbox.path / "etc" / "identity", connections, **kwargs).start()
        made.append(c)
        return c

    yield make
    for c in made:
        c.stop()


def log_events(worker):
    out = []
    for line in worker.lines:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        out.append(e)
    return out


def messages_of(worker, target=None):
    return [e["fields"]["message"] for e in log_events(worker)
            if target is None or e["target"] == target]


def field(worker, message, name):
    for e in log_events(worker):
        if e["fields"]["message"] == message:
            return e["fields"].get(name)
    raise AssertionError(f"no log line {message!r}")


def wait_count(worker, needle, n, timeout=30):
    """Reads the worker's log until `n` lines contain `needle`."""
    deadline = time.monotonic() + timeout
    while sum(needle in line for line in worker.lines) < n:
        if time.monotonic() > deadline:
            raise AssertionError(f"fewer than {n} lines with {needle!r}: {worker.lines!r}")
        try:
            worker.wait_for("\x00never\x00", timeout=0.2)
        except AssertionError:
            pass


def stop_cleanly(worker):
    status = worker.stop(signal.SIGTERM)
    # A sanitizer report or a panic at shutdown is only on the worker's stderr: show its end.
    assert status == 0, "\n".join(worker.lines[-60:])
    assert messages_of(worker).count("shutting down") == 1


def health(worker):
    port = json.loads(worker.wait_for('"health endpoint listening"'))["fields"]["port"]
    r = subprocess.run(["curl", "-q", "-sS", f"http://127.0.0.1:{port}/"], capture_output=True,
                       timeout=30)
    return json.loads(r.stdout)


LED_CODES = {"controllable", "no_pci_bus_id", "no_i2c_adapter", "device_node_unavailable",
             "board_not_catalogued", "controller_no_ack"}


def is_index(v):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 0xFFFFFFFF


def check_led_report(entry):
    """The led entry of a host status: the module status, then one of the report's two shapes."""
    assert list(entry)[:3] == ["name", "available", "detail"]
    report = {k: v for k, v in entry.items() if k not in ("name", "available", "detail")}
    if "discoveryPending" in report:
        assert list(report) == ["activeLocateGpus", "discoveryPending"]
        assert report["discoveryPending"] is True
    else:
        assert list(report) == ["controllableGpus", "activeLocateGpus", "gpuDiagnostics"]
        assert all(is_index(i) for i in report["controllableGpus"])
        for d in report["gpuDiagnostics"]:
            assert is_index(d["gpuIndex"]) and d["code"] in LED_CODES, d
            assert isinstance(d["detail"], str) and None not in d.values(), d
            if d["code"] == "no_pci_bus_id":
                assert list(d) == ["gpuIndex", "code", "detail"], d
            elif d["code"] == "no_i2c_adapter" and "debug" not in d:
                assert list(d) == ["gpuIndex", "pciBdf", "code", "detail"], d
            else:  # a discovery record, then its GPU
                assert list(d)[:3] == ["pciBdf", "code", "detail"] and list(d)[-1] == "gpuIndex", d
    locates = report["activeLocateGpus"]
    assert all(is_index(i) for i in locates) and locates == sorted(set(locates))
    return report


# ---- registration and commands ----

def test_registers_in_order_answers_host_status_and_pings(sandbox, worker_env, controller,
                                                          start_worker):
    ctl = controller([{"steps": [await_register(), ack(releaseBase="https://rel.example/")]}])
    w = start_worker(dict(worker_env, ZORV_TEST_KEEPALIVE_MS="300",
                          ZORV_CONTROLLER_URLS=ctl.url, NODE_LABELS='{"rack":"r1"}'))
    register = ctl.wait_message("worker:register")
    inventory = ctl.wait_message("worker:gpu_inventory")
    ctl.act(command("cmd:host_status", "hs-1"))
    response = ctl.wait_message("worker:command_response")

    # The three registration messages come first, in this order.
    types = [m["type"] for m in ctl.messages(1)]
    first = [t for t in types if t != "worker:command_response"]
    assert first[:2] == ["worker:register", "worker:gpu_inventory"]
    if len(first) > 2:
        assert first[2] == "worker:images_event"
    assert types.index("worker:command_response") >= 2

    p = register["payload"]
    assert list(p)[:9] == ["nodeId", "installationId", "hostname", "displayName", "version",
                           "buildInfo", "capabilities", "serverInfo", "labels"]
    assert p["nodeId"] == "worker-test-1"
    assert re.fullmatch(r"[0-9a-f-]{36}", p["installationId"])
    assert re.fullmatch(r"\d{14}-[0-9a-f]{40}", p["version"])
    assert PROTOCOL_REVISION_RE.match(p["buildInfo"]["protocolRevision"])
    assert "protocol_revision" not in p["buildInfo"]
    caps = p["capabilities"]
    assert list(caps)[0] == "docker" and isinstance(caps["docker"], bool)
    assert caps["gpuCount"] == 2
    assert "dataGateway" not in caps  # the gateway is off here: no request
    assert p["labels"] == {"rack": "r1"}
    assert p["controllerHost"] == "127.0.0.1" and p["controllerPort"] == ctl.port
    assert set(p["serverInfo"]) >= {"hostname", "os", "arch", "cpu_model", "cpu_cores_physical",
                                    "cpu_cores_logical", "ram_total_gb", "ram_used_gb",
                                    "ram_free_gb"}
    assert "requestId" not in register and isinstance(register["timestamp"], int)

    assert list(inventory["payload"]) == ["nodeId", "gpus"]
    assert inventory["payload"]["nodeId"] == "worker-test-1"
    got = inventory["payload"]["gpus"]
    assert [g["index"] for g in got] == [0, 1]
    assert [g["gpu_uuid"].lower() for g in got] == [g["uuid"].lower() for g in gpus(2)]
    assert [g["vram_gb"] for g in got] == [79.6, 79.6]

    assert response["payload"]["requestId"] == "hs-1"
    assert response["payload"]["success"] is True
    data = response["payload"]["data"]
    # Host status: this build and every module of the session, in the registry's order.
    assert list(data) == ["available", "version", "buildInfo", "nvmlWriteSupported",
                          "nvmlWriteBlocker", "modules", "manifest"]
    assert data["available"] is True
    assert data["version"] == p["version"] == data["buildInfo"]["buildId"]
    assert data["buildInfo"]["protocolRevision"] == p["buildInfo"]["protocolRevision"]
    assert [m["name"] for m in data["modules"]] == [
        "discovery_relay", "monitor", "gpu_reintegration", "model_transfer", "docker", "hwctl",
        "pcie", "led", "host", "model_import", "registry", "appcontainer", "apps", "selfupdate",
        "staging", "bench"]
    assert all(isinstance(m["available"], bool) and isinstance(m["detail"], str)
               for m in data["modules"])
    reporting = ("led", "model_transfer", "staging")
    assert all(list(m) == ["name", "available", "detail"]
               for m in data["modules"] if m["name"] not in reporting)
    check_led_report(next(m for m in data["modules"] if m["name"] == "led"))
    entries = {m["name"]: m for m in data["modules"]}
    assert list(entries["model_transfer"])[3:] == ["unstoredCredentials"]
    assert entries["model_transfer"]["unstoredCredentials"] == []
    assert list(entries["staging"])[3:] == ["modelHubWatch"]
    assert entries["staging"]["modelHubWatch"]["mode"] in ("starting", "watching")
    # Pings every keep-alive period (300 ms here).
    ctl.wait(lambda evs: len(ctl.frames(1, "ping")) >= 4, what="four pings")
    pings = ctl.frames(1, "ping")
    assert len(pings) >= 3
    # They keep to a fixed schedule: a ping sent late shortens the gap after it, so only the whole
    # span is bounded, by one period less than the pings make (one may come late, by up to one).
    times = [p["at"] for p in pings]
    assert times[-1] - times[0] > (len(times) - 2) * 0.3, times
    stop_cleanly(w)
    assert "connected (mTLS)" in messages_of(w, TARGET)


def test_commands_without_request_id_and_unknown_commands(sandbox, worker_env, controller,
                                                          start_worker):
    ctl = controller([{"steps": [await_register(), ack(),
                                 command("cmd:docker_inspect"),
                                 command("cmd:no_such_thing", "x-1"),
                                 command("worker:register", "ignored")]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait(lambda evs: len([m for m in ctl.messages(1)
                              if m["type"] == "worker:command_response"]) == 2, what="2 responses")
    responses = {m["payload"]["requestId"]: m["payload"] for m in ctl.messages(1)
                 if m["type"] == "worker:command_response"}
    # Handled like any command (its empty payload is refused) and answered under the empty id.
    assert responses[""]["success"] is False
    assert responses[""]["error"] == "bad payload: missing field `containerId`"
    assert responses["x-1"]["error"] == "not implemented: cmd:no_such_thing"
    stop_cleanly(w)


# ---- endings ----

def test_silence_for_three_keepalives_reconnects(sandbox, worker_env, controller, start_worker):
    # The controller stops reading: it answers no ping, so the worker hears nothing at all.
    ctl = controller([{"steps": [await_register(), {"stop_reading": True}]}, {"steps": []}])
    w = start_worker(dict(worker_env, ZORV_TEST_KEEPALIVE_MS="200", ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register", conn=2, timeout=30)
    w.wait_for("controller WebSocket silent")
    assert "controller WebSocket silent for three keepalives; reconnecting" in messages_of(w)
    stop_cleanly(w)


@pytest.mark.parametrize("steps, line, check", [
    ([close(4412)], "worker protocol mismatch — rebuild or update this worker before retrying; "
     "backing off 15 minutes", "mismatch"),
    ([reject(type="protocol_mismatch", expectedRevision="c" * 64)],
     "worker protocol mismatch — rebuild or update this worker before retrying; "
     "backing off 15 minutes", "mismatch-rejection"),
    ([close(4401, "revoked")], "controller refused the connection", "revoked"),
    ([close(4401)], "controller refused the connection", "default-reason"),
    ([reject(reason="node disabled")], "registration rejected — backing off 30s", None),
])
def test_session_endings(sandbox, worker_env, controller, start_worker, steps, line, check):
    ctl = controller([{"steps": [await_register(), *steps]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
    w.wait_for(line)
    if check in ("mismatch", "mismatch-rejection"):
        body = health(w)
        assert body["status"] == "degraded" and body["mode"] == "protocol_mismatch"
        expected = "unknown" if check == "mismatch" else "c" * 64
        assert body["expected_revision"] == expected
        assert PROTOCOL_REVISION_RE.match(body["received_revision"])
        assert field(w, line, "controller") == ctl.url
    if check == "revoked":
        assert field(w, line, "reason") == "revoked"
    if check == "default-reason":
        assert field(w, line, "reason") == "client certificate refused"
    if check is None:
        assert field(w, "controller rejected registration", "reason") == "node disabled"
    # The long wait has begun: no second connection, and the stop signal ends it at once.
    ctl.wait_event("disconnected", conn=1)
    assert ctl.connections() == 1
    stop_cleanly(w)


def test_leader_redirect_is_followed(sandbox, worker_env, controller, start_worker):
    ctl = controller([{"steps": [await_register()]}, {"steps": []}])
    ctl.ctl.script["connections"][0]["steps"].append(
        reject(leader_addr=f"https://127.0.0.1:{ctl.port}"))
    # The configured address names the controller by another spelling; the redirect names it by
    # its loopback address, so the second attempt shows which URL was used.
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=f"localhost:{ctl.port}"))
    line = json.loads(w.wait_for('"following leader redirect"'))
    assert line["fields"]["url"] == f"wss://127.0.0.1:{ctl.port}/ws/worker"
    ctl.wait_message("worker:register", conn=2, timeout=10)
    wait_count(w, '"connecting"', 2)
    urls = [e["fields"]["url"] for e in log_events(w) if e["fields"]["message"] == "connecting"]
    assert urls[:2] == [f"wss://localhost:{ctl.port}/ws/worker",
                        f"wss://127.0.0.1:{ctl.port}/ws/worker"]
    stop_cleanly(w)


def log_time(event):
    """The log line's own timestamp, in seconds since the epoch."""
    stamp = datetime.datetime.strptime(event["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


def test_controller_down_backs_off(sandbox, worker_env, controller, start_worker):
    ctl = controller([{"steps": []}])  # writes the identity; then it is stopped
    port = ctl.port
    ctl.stop()
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=f"127.0.0.1:{port}"))
    # Attempts at 0 s, 1 s, 3-4 s and 7-11 s: each wait is the last one doubled plus the jitter,
    # the Unix milliseconds modulo 1000 taken as the failed attempt is reported.
    wait_count(w, '"connecting"', 4, timeout=30)
    stop_cleanly(w)
    events = log_events(w)
    starts = [log_time(e) for e in events if e["fields"]["message"] == "connecting"]
    failures = [log_time(e) for e in events if e["fields"]["message"] == "connection error"]
    wait = 1.0
    for i in range(3):
        gap = starts[i + 1] - failures[i]
        assert wait - 0.01 <= gap <= wait + 0.5, (i, gap, wait)
        jitter = (int(failures[i] * 1000) % 1000) / 1000
        wait = min(2 * wait + jitter, 30.0)


# ---- the stop signal at every wait ----

@pytest.mark.parametrize("where", ["session", "backoff", "mismatch-wait"])
def test_sigterm_at_every_wait_exits_zero_without_frames_after(sandbox, worker_env, controller,
                                                               start_worker, where):
    if where == "session":
        ctl = controller([{"steps": [await_register(), ack()]}])
        url = ctl.url
    elif where == "mismatch-wait":
        ctl = controller([{"steps": [await_register(), close(4412)]}])
        url = ctl.url
    else:
        ctl = controller([{"steps": []}])
        url = f"127.0.0.1:{ctl.port}"
        ctl.stop()
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=url))
    if where == "session":
        ctl.wait_message("worker:gpu_inventory")
        # The session's background tasks are aborted without being waited for: the hub watcher is
        # let finish its set-up first, so that its one line cannot land after "shutting down".
        w.wait_for('"watching primary model hub"')
    elif where == "mismatch-wait":
        w.wait_for("worker protocol mismatch")
    else:
        w.wait_for('"connection error"')
    assert w.stop(signal.SIGTERM) == 0
    messages = messages_of(w)
    assert messages.count("shutting down") == 1
    assert messages[-1] == "shutting down"
    if where == "session":
        # The link was closed before "shutting down": the controller saw it end, and every frame
        # it recorded came before that.
        gone = ctl.wait_event("disconnected")
        assert all(f["at"] <= gone["at"] for f in ctl.frames(1))


# ---- Docker at stock-taking ----

IMAGE = "zorv-test-busybox:session"


def busybox_image(tmp_path):
    """A running dockerd holding IMAGE, a static busybox imported offline; gives IMAGE."""
    if shutil.which("docker") is None or subprocess.run(
            ["docker", "version"], capture_output=True).returncode != 0:
        pytest.fail("dockerd is not running (scripts/test-services start)")
    if subprocess.run(["docker", "image", "inspect", IMAGE], capture_output=True).returncode:
        rootfs = tmp_path / "rootfs.tar"
        with tarfile.open(rootfs, "w") as t:
            t.add("/bin/busybox", arcname="bin/busybox")
        subprocess.run(["docker", "import", "-c", 'ENTRYPOINT ["/bin/busybox"]', str(rootfs),
                        IMAGE], check=True, capture_output=True)
    return IMAGE


@pytest.fixture
def managed_containers(tmp_path):
    """Two running managed engine containers (one with engine-metrics labels and a port published
    on 0.0.0.0) and one container that is not managed."""
    busybox_image(tmp_path)
    tag = uuid.uuid4().hex[:8]
    names = [f"recipe-{tag}", f"infer-{tag}", f"plain-{tag}"]
    labels = ["--label", "com.gpu-zorvane.engine-metrics.engine=vllm",
              "--label", "com.gpu-zorvane.engine-metrics.image=vllm/vllm-openai:v0.8.5",
              "--label", "com.gpu-zorvane.engine-metrics.port=8000",
              "--label", "com.gpu-zorvane.engine-metrics.gpu-ids=0,1"]
    subprocess.run(["docker", "run", "-d", "--name", names[0], *labels, "-p", "0.0.0.0::8000",
                    IMAGE, "sleep", "600"], check=True, capture_output=True)
    for n in names[1:]:
        subprocess.run(["docker", "run", "-d", "--name", n, IMAGE, "sleep", "600"], check=True,
                       capture_output=True)
    yield names
    subprocess.run(["docker", "rm", "-f", *names], capture_output=True)


def test_stock_taking_finds_managed_containers(sandbox, worker_env, controller, start_worker,
                                               managed_containers):
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                          ZORV_LOG="info,gpu_zorvane_worker::connection=debug"))
    register = ctl.wait_message("worker:register")
    ctl.wait_message("worker:images_event")
    stock = json.loads(w.wait_for('"host stock taken"'))["fields"]
    assert stock["docker"] == "docker socket reachable"
    assert register["payload"]["capabilities"]["docker"] is True
    # At least ours (other tests' engines may run too); the plain container is never counted.
    assert stock["managed_containers"] >= 2
    assert stock["engine_metrics_targets"] >= 1
    assert stock["running_workloads"] >= 1
    warning = json.loads(w.wait_for("engine still bound to 0.0.0.0"))
    assert warning["target"] == "gpu_zorvane_worker::modules::staging::engine"
    stop_cleanly(w)


def test_without_dockerd_the_session_still_registers(sandbox, worker_env, controller,
                                                     start_worker):
    ctl = controller([{"steps": [await_register(), ack(), command("cmd:host_status", "hs")]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                          DOCKER_HOST=f"unix://{sandbox.path}/no-docker.sock"))
    register = ctl.wait_message("worker:register")
    response = ctl.wait_message("worker:command_response")
    assert register["payload"]["capabilities"]["docker"] is False
    modules = json.dumps(response["payload"]["data"])
    assert "docker socket unavailable: " in modules
    ctl.act({"send_ping": "", "id": "p"})
    types = [m["type"] for m in ctl.messages(1)]
    assert "worker:images_event" not in types
    stop_cleanly(w)


def test_without_nvml_the_cause_is_one_line(sandbox, worker_env, controller, start_worker):
    empty = sandbox.path / "no-nvml"
    empty.mkdir()
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, LD_LIBRARY_PATH=str(empty)))
    ctl.wait_message("worker:gpu_inventory")
    w.wait_for('"registration sent"')
    stop_cleanly(w)
    said = [json.loads(line)["fields"]["message"] for line in w.lines if "NVML init failed" in line]
    assert said == ["gpu probe"]


# ---- listeners started by the supervisor ----

from conftest import free_port  # noqa: E402,F401  (also imported from here by other files)


def test_model_transfer_listener_binds_once_the_ack_brings_its_token(sandbox, worker_env,
                                                                      controller, start_worker):
    port = free_port()
    ctl = controller([{"steps": [await_register(), ack(modelTransferToken=" tok-1\n")]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                          ZORV_MODEL_TRANSFER_PORT=str(port)))
    line = json.loads(w.wait_for('"model transfer listener listening on http://0.0.0.0"'))
    assert line["fields"]["port"] == port
    assert line["target"] == "gpu_zorvane_worker::gateway::serve"
    token = sandbox.path / "etc" / "identity" / "model_transfer_token"
    assert token.read_text().strip() == "tok-1"
    r = subprocess.run(["curl", "-q", "-sS", "-w", "\n%{http_code}",
                        f"http://127.0.0.1:{port}/files/x"],
                       capture_output=True, text=True, timeout=30)
    body, status = r.stdout.rsplit("\n", 1)
    # Serving peer files, it asks for the transfer grant before anything else.
    assert status == "401"
    assert json.loads(body) == {"error": {"message": "missing or invalid data token",
                                          "type": "gateway_error", "code": "unauthorized"}}
    stop_cleanly(w)


def test_data_gateway_serves_once_its_credentials_are_on_disk(sandbox, worker_env, controller,
                                                              start_worker):
    port = free_port()
    ctl = controller([{"steps": [await_register(), ack()]}])
    identity = sandbox.path / "etc" / "identity"
    leaf = ctl.ctl.pki.server()
    (identity / "data_gateway_key.pem").write_text(leaf.key_pem)
    (identity / "data_gateway_cert.pem").write_text(leaf.cert_pem + ctl.ctl.pki.intermediate.cert_pem)
    (identity / "data_token").write_text("data-tok\n")
    env = dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_DATA_PORT=str(port))
    env.pop("ZORV_DATA_GATEWAY")
    w = start_worker(env)
    line = json.loads(w.wait_for('"data gateway listening on https://0.0.0.0"'))
    assert line["fields"]["port"] == port
    assert line["target"] == "gpu_zorvane_worker::gateway::serve"

    def get(*headers):
        args = ["curl", "-q", "-sS", "-k", "--http1.1", "-w", "\n%{http_code}"]
        for h in headers:
            args += ["-H", h]
        r = subprocess.run(args + [f"https://127.0.0.1:{port}/engine/8000/v1/models"],
                           capture_output=True, text=True, timeout=30)
        body, status = r.stdout.rsplit("\n", 1)
        return status, json.loads(body)["error"]

    assert get() == ("401", {"message": "missing or invalid data token",
                             "type": "gateway_error", "code": "unauthorized"})
    # Past the token check: no engine listens behind port 8000 here.
    assert get("Authorization: Bearer data-tok") == (
        "404", {"message": "no such engine route", "type": "gateway_error", "code": "not_found"})
    stop_cleanly(w)


def test_registration_requests_the_gateway_certificate_and_the_gateway_serves_it(
        sandbox, worker_env, controller, start_worker):
    port = free_port()
    ctl = controller([{"steps": [await_register()]}])
    env = dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_DATA_PORT=str(port))
    env.pop("ZORV_DATA_GATEWAY")
    w = start_worker(env)
    register = ctl.wait_message("worker:register", timeout=60)["payload"]
    caps = register["capabilities"]
    assert caps["dataGateway"] is True and caps["dataGatewayPort"] == port
    csr = register["dataGatewayCsr"]
    assert csr.startswith("-----BEGIN CERTIFICATE REQUEST-----")
    key = (sandbox.path / "etc" / "identity" / "data_gateway_key.pem")
    assert key.stat().st_mode & 0o777 == 0o600
    not_after = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
    cert = ctl.ctl.pki.sign_csr(csr, not_after, common_name="gateway")
    ctl.act({"send_text": message("controller:register_ack", {
        "dataGatewayCert": cert + ctl.ctl.pki.intermediate.cert_pem, "dataToken": "data-tok"})})
    w.wait_for('"data gateway listening on https://0.0.0.0"', timeout=60)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            served = tls.getpeercert(binary_form=True)
    assert served == x509.load_pem_x509_certificate(cert.encode()).public_bytes(Encoding.DER)
    stop_cleanly(w)
