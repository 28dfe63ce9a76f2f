"""LAN discovery over a real network: the worker and the controller in two network namespaces
joined by a veth pair (made by the test, removed after), the worker searching by broadcast."""
import json
import os
import pathlib
import selectors
import subprocess
import sys
import time

import pytest

from conftest import DISCOVERY_WINDOW_MS, RunningWorker, assert_no_stall

CONTROLLER = pathlib.Path(__file__).resolve().parent / "controller" / "controller.py"
FAKE_NVML_DIR = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", "")) / "tests" / "fakes" / "nvml"
ANNOUNCE_PORT = 48700
CONTROLLER_ADDRESS = "10.77.0.2"


def ip(*args):
    r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        pytest.fail(f"ip {' '.join(args)} failed (the test needs root and iproute2): {r.stderr}")


@pytest.fixture
def namespaces():
    tag = f"zt{os.getpid() % 100000}"
    worker_ns, controller_ns = f"{tag}w", f"{tag}c"
    made = []
    try:
        for ns in (worker_ns, controller_ns):
            ip("netns", "add", ns)
            made.append(ns)
        ip("link", "add", f"{tag}vw", "type", "veth", "peer", "name", f"{tag}vc")
        for ns, dev, addr in ((worker_ns, f"{tag}vw", "10.77.0.1/24"),
                              (controller_ns, f"{tag}vc", f"{CONTROLLER_ADDRESS}/24")):
            ip("link", "set", dev, "netns", ns)
            ip("-n", ns, "addr", "add", addr, "broadcast", "10.77.0.255", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        # 255.255.255.255 leaves through the route that covers it.
        ip("-n", worker_ns, "route", "add", "default", "dev", f"{tag}vw")
        yield worker_ns, controller_ns
    finally:
        for ns in made:  # the veth pair goes with its namespaces
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)


class NsController:
    """controller.py as a child in a namespace, its JSON events read from standard output."""

    def __init__(self, ns, *args):
        script = json.dumps({"connections": [{"steps": [
            {"wait_frames": {"count": 1, "opcode": "text"}},
            {"send_text": json.dumps({"type": "controller:register_ack", "payload": {},
                                      "timestamp": int(time.time() * 1000)})}]}]})
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, str(CONTROLLER), "--enroll",
             "--host", CONTROLLER_ADDRESS, "--announce-host", "0.0.0.0",
             "--announce-port", str(ANNOUNCE_PORT), "--script", script, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = []
        self.listening = self.wait(lambda e: e.get("event") == "listening")

    def wait(self, predicate, timeout=60):
        for e in self.events:
            if predicate(e):
                return e
        deadline = time.monotonic() + timeout
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        buf = b""
        try:
            while time.monotonic() < deadline:
                if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                    continue
                line = self.proc.stdout.readline()
                if not line:
                    break
                e = json.loads(line)
                self.events.append(e)
                if predicate(e):
                    return e
        finally:
            sel.close()
        raise AssertionError(f"no such event within {timeout}s: {self.events[-10:]} "
                             f"{self.proc.stderr.read1(65536) if self.proc.poll() else b''}")

    def stop(self):
        """Ends the controller; every event it printed is in `events` afterwards."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            self.proc.wait(10)
        for line in self.proc.stdout.read().splitlines():
            if line.strip():
                self.events.append(json.loads(line))


def ns_worker(worker_binary, sandbox, ns):
    scenario = sandbox.path / "nvml-scenario.json"
    scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": []}))
    env = dict(sandbox.env, ZORV_LOG_FORMAT="json", LD_LIBRARY_PATH=str(FAKE_NVML_DIR),
               ZORV_FAKE_NVML_SCENARIO=str(scenario), ZORV_DATA_GATEWAY="off",
               ZORV_MACHINE_ID_FILE=str(sandbox.path / "machine-id"),
               ZORV_DISCOVERY_PORT=str(ANNOUNCE_PORT),
               ZORV_TEST_DISCOVERY_WINDOW_MS=DISCOVERY_WINDOW_MS)
    return RunningWorker("ip", env, ("netns", "exec", ns, worker_binary, "run"))


def ns_health(ns, port):
    r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-q", "-sS", "--max-time", "10",
                        f"http://127.0.0.1:{port}/"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_broadcast_across_a_veth_pair_enrolls_and_registers(worker_binary, sandbox, namespaces):
    worker_ns, controller_ns = namespaces
    ctl = NsController(controller_ns, "--enrollment-mode", "automatic")
    w = ns_worker(worker_binary, sandbox, worker_ns)
    try:
        line = json.loads(w.wait_for('"LAN enrollment accepted and persisted"', timeout=60))
        assert line["fields"]["host"] == CONTROLLER_ADDRESS
        ctl.wait(lambda e: e.get("event") == "frame" and '"worker:register"' in e.get("text", ""))
        meta = json.loads((sandbox.path / "etc" / "identity" / "identity.json").read_text())
        assert meta["controller_url"] == f"wss://{CONTROLLER_ADDRESS}:{ctl.listening['port']}/ws/worker"
        assert w.stop() == 0
        assert_no_stall(w.lines)
    finally:
        w.kill()
        ctl.stop()


def test_two_automatic_controllers_are_ambiguous(worker_binary, sandbox, namespaces):
    worker_ns, controller_ns = namespaces
    first = NsController(controller_ns, "--enrollment-mode", "automatic")
    second = NsController(controller_ns, "--enrollment-mode", "automatic")
    w = ns_worker(worker_binary, sandbox, worker_ns)
    try:
        port = json.loads(w.wait_for('"health endpoint listening"'))["fields"]["port"]
        line = json.loads(w.wait_for(
            '"automatic LAN enrollment is ambiguous; choose a cluster or controller address"',
            timeout=60))
        assert line["fields"]["controller_count"] == 2
        assert ns_health(worker_ns, port) == {"status": "healthy", "mode": "awaiting_enrollment",
                                              "detail": "ambiguous_controllers",
                                              "controller_count": 2}
        assert w.stop() == 0
        assert_no_stall(w.lines)
        for ctl in (first, second):
            assert not [e for e in ctl.events if e.get("event") == "enroll_request"]
        assert not (sandbox.path / "etc" / "identity" / "identity.json").exists()
    finally:
        w.kill()
        first.stop()
        second.stop()


@pytest.mark.parametrize("real_mode", ["disabled", "approval", "automatic"])
def test_a_stranger_answering_in_approval_mode_enrolls_nothing(worker_binary, sandbox, namespaces,
                                                               real_mode):
    # A rogue announcer approves the first claim it gets: with two pins answering, the worker
    # claims from neither, whatever mode the real controller is in.
    worker_ns, controller_ns = namespaces
    stranger = NsController(controller_ns, "--enrollment-mode", "approval")
    real = NsController(controller_ns, "--enrollment-mode", real_mode)
    w = ns_worker(worker_binary, sandbox, worker_ns)
    try:
        port = json.loads(w.wait_for('"health endpoint listening"'))["fields"]["port"]
        line = json.loads(w.wait_for(
            '"automatic LAN enrollment is ambiguous; choose a cluster or controller address"',
            timeout=60))
        assert line["fields"]["controller_count"] == 2
        assert ns_health(worker_ns, port)["detail"] == "ambiguous_controllers"
        assert w.stop() == 0
        assert not any("LAN enrollment accepted and persisted" in l for l in w.lines)
        for ctl in (stranger, real):
            ctl.stop()
            assert not [e for e in ctl.events if e.get("event") == "enroll_request"]
        assert not (sandbox.path / "etc" / "identity" / "identity.json").exists()
    finally:
        w.kill()
        stranger.stop()
        real.stop()


def test_a_cluster_only_one_controller_serves_still_enrolls(worker_binary, sandbox, namespaces):
    worker_ns, controller_ns = namespaces
    stranger = NsController(controller_ns, "--enrollment-mode", "approval")
    real = NsController(controller_ns, "--enrollment-mode", "automatic", "--cluster", "prod")
    sandbox.env["ZORV_CLUSTER"] = "prod"
    w = ns_worker(worker_binary, sandbox, worker_ns)
    try:
        w.wait_for('"LAN enrollment accepted and persisted"', timeout=60)
        meta = json.loads((sandbox.path / "etc" / "identity" / "identity.json").read_text())
        assert meta["controller_url"] == (
            f"wss://{CONTROLLER_ADDRESS}:{real.listening['port']}/ws/worker")
        stranger.stop()
        assert not [e for e in stranger.events if e.get("event") == "enroll_request"]
        assert w.stop() == 0
    finally:
        w.kill()
        stranger.stop()
        real.stop()
