"""The agent run path against the real binary: start-up order, the health endpoint, the stop."""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import free_port as conftest_free_port

FAKE_NVML_DIR = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", "")) / "tests" / "fakes" / "nvml"

# A worker without identity answers this while it waits to be enrolled.
AWAITING_BODY = '{"status":"healthy","mode":"awaiting_enrollment"}'
ENROLL_TARGET = "gpu_zorvane_worker::enroll"
NOT_ROOT = ("not running as root (euid != 0) \u2014 GPU clock/power control (NVML writes) and "
            "native LED locate are DISABLED. Run the worker as root to pin NVIDIA clock "
            "frequency; monitoring and model serving still work.")

GPUS = [
    {"name": "NVIDIA H100 80GB HBM3", "uuid": "GPU-11111111-2222-3333-4444-555555555555",
     "pci_bus_id": "00000000:17:00.0",
     "memory": {"total": 85520809984, "used": 1073741824, "free": 84447068160}},
    {"name": "NVIDIA H100 80GB HBM3", "uuid": "GPU-66666666-7777-8888-9999-000000000000",
     "pci_bus_id": "00000000:65:00.0",
     "memory": {"total": 85520809984, "used": 0, "free": 85520809984}},
]


def health_answer(body):
    return (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n{body}").encode()


def curl(address, port):
    """The whole answer, status line and headers included, as curl received it."""
    exe = shutil.which("curl")
    if exe is None:
        pytest.fail("curl is not installed (scripts/install-deps installs it)")
    r = subprocess.run([exe, "-q", "-sS", "-i", "--max-time", "10", f"http://{address}:{port}/"],
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def events(worker):
    """The JSON log lines read so far, as (message, fields, target)."""
    out = []
    for line in worker.lines:
        event = json.loads(line)
        out.append((event["fields"]["message"], event["fields"], event["target"]))
    return out


def listening_port(worker):
    event = json.loads(worker.wait_for('"health endpoint listening"'))
    return event["fields"]["bind"], event["fields"]["port"]


@pytest.fixture
def json_logs(sandbox):
    return dict(sandbox.env, ZORV_LOG_FORMAT="json")


@pytest.fixture
def fake_nvml(sandbox, json_logs):
    """The sandbox's environment with the fake NVML library driving two GPUs."""
    lib = FAKE_NVML_DIR / "libnvidia-ml.so.1"
    if not lib.exists():
        pytest.fail(f"the fake NVML library is not built at {lib}")
    scenario = sandbox.path / "nvml-scenario.json"
    scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": GPUS}))
    return dict(json_logs, LD_LIBRARY_PATH=str(FAKE_NVML_DIR),
                ZORV_FAKE_NVML_SCENARIO=str(scenario))


def write_durable_effect(sandbox, uuid, bdf):
    etc = sandbox.path / "etc"
    etc.mkdir(exist_ok=True)
    state = etc / "worker-state.json"
    state.write_text(json.dumps({"version": 1, "ledEffects": [{
        "gpuUuid": uuid, "pciBdf": bdf, "gpuName": "NVIDIA H100 80GB HBM3", "vendor": "asus",
        "effect": "static", "colors": ["ff0000"]}]}, indent=2))
    state.chmod(0o600)


def test_run_starts_in_order_serves_health_and_stops_on_sigterm(sandbox, fake_nvml, start_worker):
    write_durable_effect(sandbox, GPUS[1]["uuid"].lower(), "0000:65:00.0")
    w = start_worker(fake_nvml)
    bind, port = listening_port(w)
    assert bind == "127.0.0.1" and isinstance(port, int) and port > 0

    assert curl("127.0.0.1", port) == health_answer(AWAITING_BODY)
    # Any path, any method, even a bare connection that sends nothing: the same answer.
    r = subprocess.run(["curl", "-q", "-sS", "-i", "-X", "POST", "--data", "x",
                        f"http://127.0.0.1:{port}/enroll?x=1"], capture_output=True, timeout=30)
    assert r.stdout == health_answer(AWAITING_BODY)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.shutdown(socket.SHUT_WR)
        got = b""
        while chunk := s.recv(4096):
            got += chunk
    assert got == health_answer(AWAITING_BODY)

    assert w.stop(signal.SIGTERM) == 0
    log = [e for e in events(w) if e[2] != ENROLL_TARGET]
    messages = [m for m, _, _ in log]
    expected = ["worker starting", "gpu probe"]
    if os.geteuid() != 0:
        expected.append(NOT_ROOT)
    expected += ["could not replay durable LED effect", "durable LED effects replayed",
                 "health endpoint listening", "shutting down"]
    assert messages == expected, messages

    fields = {m: f for m, f, _ in log}
    assert fields["gpu probe"]["gpu_count"] == 2
    assert "gpu_error" not in fields["gpu probe"]
    assert fields["gpu probe"]["node_id"]
    # The replay saw the fake inventory: the effect was matched to the second GPU, whose card
    # has no lighting controller here.
    assert fields["could not replay durable LED effect"]["pci_bdf"] == "0000:65:00.0"
    assert "0000:65:00.0" in fields["could not replay durable LED effect"]["error"]
    assert fields["durable LED effects replayed"]["count"] == 0
    targets = {m: t for m, _, t in log}
    assert targets["durable LED effects replayed"] == "gpu_zorvane_worker::modules::led"
    assert targets["health endpoint listening"] == "gpu_zorvane_worker::health"

    # The start recorded the resolved models folder in the local state file and kept the effect.
    state = json.loads((sandbox.path / "etc" / "worker-state.json").read_text())
    assert state["localModelsPath"]
    assert state["ledEffects"][0]["pciBdf"] == "0000:65:00.0"

    # The process is gone, and so is its listener.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=10).close()


def test_run_without_nvml_still_starts_and_answers_health(sandbox, json_logs, start_worker):
    # An empty library directory first on the search path: no libnvidia-ml.so.1 anywhere here.
    empty = sandbox.path / "no-nvml"
    empty.mkdir()
    w = start_worker(dict(json_logs, LD_LIBRARY_PATH=str(empty)))
    _, port = listening_port(w)
    assert curl("127.0.0.1", port) == health_answer(AWAITING_BODY)
    assert w.stop(signal.SIGINT) == 0

    fields = {m: f for m, f, _ in events(w)}
    probe = fields["gpu probe"]
    assert "gpu_count" not in probe
    assert probe["gpu_error"].startswith("NVML init failed: ")
    assert "libnvidia-ml.so.1" in probe["gpu_error"]
    # Every GPU operation fails with the same text, said once; the replay goes on with no GPUs.
    assert "could not inventory GPUs for durable LED replay" not in fields
    assert [line for line in w.lines if "NVML init failed" in line] == [
        line for line in w.lines if '"gpu probe"' in line]
    assert fields["durable LED effects replayed"]["count"] == 0
    assert sum(m == "shutting down" for m, _, _ in events(w)) == 1


def free_port(address):
    # Reserved on every address, so free on this one too.
    return conftest_free_port()


def test_health_port_and_bind_come_from_the_environment(sandbox, json_logs, start_worker):
    port = free_port("127.0.0.2")
    env = dict(json_logs, ZORV_WORKER_HEALTH_PORT=str(port), ZORV_HEALTH_BIND="127.0.0.2")
    w = start_worker(env)
    assert listening_port(w) == ("127.0.0.2", port)
    assert curl("127.0.0.2", port) == health_answer(AWAITING_BODY)
    assert w.stop() == 0


def test_taken_health_port_disables_the_endpoint_and_the_worker_runs_on(sandbox, json_logs,
                                                                         start_worker):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        w = start_worker(dict(json_logs, ZORV_WORKER_HEALTH_PORT=str(port)))
        event = json.loads(w.wait_for('"health port unavailable, endpoint disabled"'))
        assert event["level"] == "WARN"
        assert event["fields"]["bind"] == "127.0.0.1" and event["fields"]["port"] == port
        assert event["fields"]["error"]
        assert w.proc.poll() is None
        assert w.stop() == 0
    messages = [m for m, _, t in events(w) if t != ENROLL_TARGET]
    assert "health endpoint listening" not in messages
    assert messages.count("health port unavailable, endpoint disabled") == 1
    assert messages[-1] == "shutting down"


def test_a_fifo_identity_ends_start_up_naming_the_file(sandbox, json_logs, start_worker):
    # Nothing writes the FIFO: a store that waited for a writer would hold start-up for ever.
    identity = sandbox.path / "etc" / "identity"
    identity.mkdir(parents=True)
    os.mkfifo(identity / "identity.json", 0o600)
    w = start_worker(json_logs)
    _, err = w.proc.communicate(timeout=30)
    assert w.proc.returncode != 0
    assert "identity.json: not a regular file" in err.decode("utf-8", "replace")


def test_sigterm_during_a_slow_start_up_still_ends_the_worker(sandbox, fake_nvml, start_worker):
    # The GPU count takes 3 s: the signal arrives while start-up is still probing.
    scenario = sandbox.path / "nvml-scenario.json"
    slow = json.loads(scenario.read_text())
    slow["delay_ms"] = {"nvmlDeviceGetCount_v2": 3000}
    scenario.write_text(json.dumps(slow))
    w = start_worker(fake_nvml)
    w.wait_for('"worker starting"')
    assert w.stop(signal.SIGTERM, timeout=20) == 0
    messages = [m for m, _, _ in events(w)]
    # The health endpoint starts on its own task and may still log that it listens.
    assert "gpu probe" in messages and "shutting down" in messages
