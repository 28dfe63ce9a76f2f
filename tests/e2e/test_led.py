"""GPU lighting end to end: the real worker under the i2c trap, its cards in a fake sysfs tree,
the fake NVML library naming GPUs on those cards, and the test controller."""
import json
import os
import pathlib
import signal
import stat
import subprocess
import time

import pytest

from conftest import RunningWorker
from test_session import (FAKE_NVML_DIR, ack, await_register, check_led_report, close,  # noqa: F401
                          command, controller, log_events, messages_of, stop_cleanly)
from test_hostapps import ask

TRAP = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", "")) / "tests" / "fakes" / "i2c" / "i2c_trap"
ENE = {"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107",
       "config": {"0x02": 8, "0x03": 12}}


def card(pci, subsystem_vendor, subsystem_device):
    return {"pci": pci, "vendor": "0x10de", "device": "0x2684",
            "subsystem_vendor": subsystem_vendor, "subsystem_device": subsystem_device}


# One card per outcome. Bus N belongs to card 0000:(0x16 + N):00.0.
SCENARIO = {
    "cards": [
        card("0000:17:00.0", "0x1043", "0x889c"),  # ASUS ROG STRIX 4090: GPU 0 and its MIG 1
        card("0000:18:00.0", "0x1043", "0x889a"),  # ASUS TUF 4090: GPU 2
        card("0000:19:00.0", "0x1043", "0x889c"),  # GPU 3
        card("0000:1a:00.0", "0x1043", "0x889c"),  # GPU 4: no device node
        card("0000:1b:00.0", "0x1043", "0x1234"),  # GPU 5: an unknown ASUS model, silent
        card("0000:1c:00.0", "0x1111", "0x3333"),  # GPU 6: an uncatalogued board, silent
        card("0000:1d:00.0", "0x1111", "0x2222"),  # GPU 7: uncatalogued, an ENE chip answers
    ],
    "buses": [
        {"bus": 1, "card": "0000:17:00.0", "devices": [ENE]},
        {"bus": 2, "card": "0000:18:00.0", "devices": [ENE]},
        {"bus": 3, "card": "0000:19:00.0", "devices": [ENE]},
        {"bus": 4, "card": "0000:1a:00.0", "node": "absent"},
        {"bus": 5, "card": "0000:1b:00.0"},
        {"bus": 6, "card": "0000:1c:00.0"},
        {"bus": 7, "card": "0000:1d:00.0", "devices": [ENE]},
    ],
}


def nvml_gpus():
    def gpu(i, bus_id):
        g = {"name": "NVIDIA GeForce RTX 4090", "uuid": f"GPU-{i:08x}-aaaa-bbbb-cccc-dddddddddddd",
             "memory": {"total": 25757220864, "used": 0, "free": 25757220864}}
        if bus_id:
            g["pci_bus_id"] = f"00000000:{bus_id}:00.0"
        return g
    gpus = [gpu(0, "17"), gpu(1, "17"), gpu(2, "18"), gpu(3, "19"), gpu(4, "1A"), gpu(5, "1b"),
            gpu(6, "1c"), gpu(7, "1d"), gpu(8, None), gpu(9, "1f")]
    gpus[1]["mig_parent"] = 0
    return gpus


class Trap:
    """The worker under the i2c trap, and the trap's transaction log."""

    def __init__(self, sandbox, env):
        if not TRAP.exists():
            pytest.fail(f"the i2c trap launcher is not built at {TRAP}")
        self.log = sandbox.path / "i2c-log.jsonl"
        self.scenario = sandbox.path / "i2c-scenario.json"
        self.scenario.write_text(json.dumps(SCENARIO))
        self.sandbox = sandbox
        self.env = env
        self.workers = []

    def start(self):
        self.log.unlink(missing_ok=True)
        w = RunningWorker(str(TRAP), self.env,
                          ("--scenario", str(self.scenario), "--root", str(self.sandbox.root),
                           "--log", str(self.log), "--", os.environ["ZORV_WORKER_BINARY"], "run"))
        self.workers.append(w)
        return w

    def transfers(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines() if line]


def on_bus(transfers, bus):
    return [t for t in transfers if t["bus"] == bus]


def compact(t):
    """A transfer as "W 67 00 80 a0 | R 67 #1", without the read's answer."""
    parts = []
    for m in t["msgs"]:
        if "write" in m:
            parts.append(f"W {m['addr'][2:]} " + " ".join(
                m["write"][i:i + 2] for i in range(0, len(m["write"]), 2)))
        else:
            parts.append(f"R {m['addr'][2:]} #{m['read_len']}")
    return " | ".join(parts) + ("" if t["result"] == "ok" else f" ! {t['result']}")


def colour_writes(transfers, bus):
    """The colours of the ENE block writes on a bus, as rrggbb (the chip takes red, blue, green)."""
    return [m["write"][4:6] + m["write"][8:10] + m["write"][6:8]
            for t in on_bus(transfers, bus) for m in t["msgs"]
            if m.get("write", "").startswith("0303")]


@pytest.fixture
def led_env(sandbox):
    lib = FAKE_NVML_DIR / "libnvidia-ml.so.1"
    if not lib.exists():
        pytest.fail(f"the fake NVML library is not built at {lib}")
    scenario = sandbox.path / "nvml-scenario.json"
    scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": nvml_gpus()}))
    return dict(sandbox.env, ZORV_LOG_FORMAT="json", LD_LIBRARY_PATH=str(FAKE_NVML_DIR),
                ZORV_FAKE_NVML_SCENARIO=str(scenario), ZORV_DATA_GATEWAY="off")


@pytest.fixture
def trap(sandbox, led_env):
    t = Trap(sandbox, led_env)
    yield t
    for w in t.workers:
        # SIGKILL would end the launcher only, leaving the worker holding the output pipes; the
        # launcher passes SIGTERM on.
        if w.proc.poll() is None:
            try:
                w.stop(signal.SIGTERM)
            except subprocess.TimeoutExpired:
                w.proc.kill()


def led_entry(ctl, request_id):
    status = ask(ctl, "cmd:host_status", request_id)
    assert status["success"] is True, status
    return next(m for m in status["data"]["modules"] if m["name"] == "led")


def data_of(response):
    assert response["success"] is True, response
    return response["data"]


def unsupported_reports(ctl):
    return [m["payload"] for m in ctl.messages() if m["type"] == "worker:error_report"
            and m["payload"]["name"].startswith("UnsupportedRgbCard(")]


@pytest.mark.skipif(os.geteuid() != 0, reason="native lighting needs root")
def test_lighting_under_the_i2c_trap(sandbox, trap, controller):
    etc = sandbox.path / "etc"
    etc.mkdir(exist_ok=True)
    state_file = etc / "worker-state.json"
    planted = {"pciBdf": 7, "effect": "static"}  # invalid: kept as it is
    state_file.write_text(json.dumps({"version": 1, "ledEffects": [planted]}))
    state_file.chmod(0o644)

    ctl = controller([{"steps": [await_register(), ack()]}])
    trap.env = dict(trap.env, ZORV_CONTROLLER_URLS=ctl.url)
    w = trap.start()
    ctl.wait_message("worker:register")

    # ---- discovery and the report ----
    first = check_led_report(led_entry(ctl, "hs-1"))
    assert first == {"activeLocateGpus": [], "discoveryPending": True}
    deadline = time.monotonic() + 60
    polls = 0
    while "gpuDiagnostics" not in led_entry(ctl, f"hs-poll-{polls}"):
        assert time.monotonic() < deadline, "the pending discovery did not finish"
        polls += 1
        time.sleep(0.2)
    report = check_led_report(led_entry(ctl, "hs-2"))
    diagnostics = report["gpuDiagnostics"]
    assert [d["gpuIndex"] for d in diagnostics] == list(range(10))
    assert [d["code"] for d in diagnostics] == [
        "controllable", "controllable", "controllable", "controllable", "device_node_unavailable",
        "controller_no_ack", "board_not_catalogued", "controllable", "no_pci_bus_id",
        "no_i2c_adapter"]
    assert report["controllableGpus"] == [0, 2, 3, 7]
    asus = diagnostics[0]
    assert asus["pciBdf"] == "0000:17:00.0" and asus["i2cBus"] == 1
    assert asus["matchedBy"] == "exact_board" and asus["effects"]
    assert asus["debug"] == {"pciVendor": "0x10de", "pciDevice": "0x2684",
                             "subsystemVendor": "0x1043", "subsystemDevice": "0x889c",
                             "i2cBuses": [1], "catalogCandidates": asus["debug"]["catalogCandidates"]}
    assert "EneGpu@0x67" in asus["debug"]["catalogCandidates"]
    assert diagnostics[1]["pciBdf"] == "0000:17:00.0"  # the MIG instance shows its card
    assert diagnostics[4]["debug"]["unopenableBuses"][0]["i2cBus"] == 4
    assert "answeringAddresses" not in diagnostics[5]["debug"]
    assert "catalogCandidates" not in diagnostics[6]["debug"]
    assert diagnostics[7]["matchedBy"] == "pci_slot_fallback"
    assert diagnostics[8] == {"gpuIndex": 8, "code": "no_pci_bus_id",
                              "detail": "GPU inventory has no usable PCI bus id"}
    assert diagnostics[9] == {"gpuIndex": 9, "pciBdf": "0000:1f:00.0", "code": "no_i2c_adapter",
                              "detail": "no GPU-owned i2c adapter was found in sysfs"}

    # A refresh scans the silent uncatalogued card again only while something about it changed:
    # nothing did, so the address scan's nine reads are the only transfers that do not repeat.
    before = len(trap.transfers())
    refreshed = data_of(ask(ctl, "cmd:host_led_refresh", "refresh-1"))
    assert list(refreshed) == ["controllableGpus", "activeLocateGpus", "gpuDiagnostics"]
    assert refreshed["gpuDiagnostics"] == diagnostics
    first_run = [compact(t) for t in on_bus(trap.transfers()[:before], 6)]
    second_run = [compact(t) for t in on_bus(trap.transfers()[before:], 6)]
    scan = [f"W {a:02x} 00 | R {a:02x} #1 ! ENXIO"
            for a in (0x23, 0x29, 0x2A, 0x2D, 0x49, 0x51, 0x60, 0x67, 0x68)]
    for line in second_run:
        first_run.remove(line)
    assert first_run == scan
    data_of(ask(ctl, "cmd:host_led_refresh", "refresh-2"))

    # ---- locate and clear ----
    data_of(ask(ctl, "cmd:host_led", "loc-3", {"intent": "locate", "gpuIndex": 3}))
    assert colour_writes(trap.transfers(), 3)[-1] == "cccccc"
    before = len(trap.transfers())
    located = data_of(ask(ctl, "cmd:host_led", "loc-2", {"intent": "locate", "gpuIndex": 2}))
    assert located["color"] == "cccccc" and located["gpuIndex"] == 2
    after = trap.transfers()[before:]
    bus_order = [t["bus"] for t in after if any(m.get("write", "").startswith("0303")
                                                for m in t["msgs"])]
    assert bus_order and set(bus_order) == {2, 3}
    assert bus_order.index(2) > len(bus_order) - 1 - bus_order[::-1].index(3), bus_order
    assert "cccccc" not in colour_writes(after, 3)
    assert colour_writes(after, 2)[-1] == "cccccc"
    assert check_led_report(led_entry(ctl, "hs-3"))["activeLocateGpus"] == [2]

    # Clear of a GPU that is not located touches no hardware.
    before = len(trap.transfers())
    cleared = data_of(ask(ctl, "cmd:host_led", "clear-0", {"intent": "clear", "gpuIndex": 0}))
    assert cleared == {"ok": True, "gpuIndex": 0, "intent": "clear", "note": "no active locate"}
    assert len(trap.transfers()) == before

    # ---- a batch over four GPUs, one of them located ----
    batch = data_of(ask(ctl, "cmd:host_led", "batch-1", {
        "intent": "effect_batch", "gpuIndices": [0, 2, 3, 7], "effect": "static",
        "colors": ["00ff00"]}))
    assert list(batch) == ["ok", "intent", "effect", "results", "durable"]
    assert batch["durable"] is True
    results = batch["results"]
    assert [r["gpuIndex"] for r in results] == [0, 2, 3, 7]
    assert results[1] == {"gpuIndex": 2, "ok": False,
                          "error": "GPU 2 is being located; clear locate before applying an "
                                   "effect", "applied": False, "durable": False}
    for r in (results[0], results[2], results[3]):
        assert r == {"gpuIndex": r["gpuIndex"], "ok": True, "applied": True, "durable": True}
    transfers = trap.transfers()
    for bus in (1, 3, 7):
        assert colour_writes(transfers, bus)[-1] == "00ff00"
    assert colour_writes(transfers, 2)[-1] == "cccccc"
    assert stat.S_IMODE(state_file.stat().st_mode) == 0o600
    saved = json.loads(state_file.read_text())["ledEffects"]
    assert saved[0] == planted
    assert [list(r) for r in saved[1:]] == [
        ["gpuUuid", "pciBdf", "gpuName", "vendor", "effect", "colors"]] * 3
    assert [r["pciBdf"] for r in saved[1:]] == ["0000:17:00.0", "0000:19:00.0", "0000:1d:00.0"]
    assert saved[1]["gpuUuid"] == "gpu-00000000-aaaa-bbbb-cccc-dddddddddddd"
    assert saved[1]["colors"] == ["00ff00"] and saved[1]["effect"] == "static"

    # Clear restores what GPU 2 showed before its locate.
    before = len(trap.transfers())
    data_of(ask(ctl, "cmd:host_led", "clear-2", {"intent": "clear", "gpuIndex": 2}))
    assert colour_writes(trap.transfers()[before:], 2)
    assert "cccccc" not in colour_writes(trap.transfers()[before:], 2)
    assert check_led_report(led_entry(ctl, "hs-4"))["activeLocateGpus"] == []

    # ---- MIG: two indices of one card drive it once ----
    def card_traffic(request_id, indices):
        start = len(trap.transfers())
        reply = data_of(ask(ctl, "cmd:host_led", request_id, {
            "intent": "effect_batch", "gpuIndices": indices, "effect": "static",
            "colors": ["0000ff"]}))
        return reply, [compact(t) for t in trap.transfers()[start:]]

    alone, alone_traffic = card_traffic("mig-alone", [0])
    both, both_traffic = card_traffic("mig-both", [0, 1])
    assert [(r["gpuIndex"], r["ok"]) for r in both["results"]] == [(0, True), (1, True)]
    assert alone_traffic and both_traffic == alone_traffic

    # One report for the uncatalogued card, however often discovery runs. Reports go out after
    # a heartbeat: the one that follows two more heartbeats after another refresh would be there.
    def heartbeats():
        return len([m for m in ctl.messages() if m["type"] == "worker:heartbeat"])

    ctl.wait(lambda evs: unsupported_reports(ctl), timeout=30, what="the UnsupportedRgbCard report")
    data_of(ask(ctl, "cmd:host_led_refresh", "refresh-3"))
    beats = heartbeats()
    ctl.wait(lambda evs: heartbeats() >= beats + 2, timeout=30, what="two more heartbeats")
    reports = unsupported_reports(ctl)
    assert [r["name"] for r in reports] == ["UnsupportedRgbCard(subsys=0x1111:0x2222 "
                                            "dev=0x10de:0x2684)"], reports
    assert reports[0]["context"]["discovery_code"] == "controllable"
    assert reports[0]["context"]["matched_by"] == "pci_slot_fallback"
    stop_cleanly(w)

    # ---- restart: the durable effects are back on the cards before registration ----
    ctl2 = controller([{"steps": [await_register(), ack()]}])
    trap.env = dict(trap.env, ZORV_CONTROLLER_URLS=ctl2.url)
    w2 = trap.start()
    ctl2.wait_message("worker:register")
    replayed = trap.transfers()  # all served before the first frame
    for bus, colour in ((1, "0000ff"), (3, "00ff00"), (7, "00ff00")):
        assert colour_writes(replayed, bus)[-1] == colour, bus
    assert colour_writes(replayed, 2) == []
    assert json.loads(state_file.read_text())["ledEffects"][0] == planted
    stop_cleanly(w2)
    counts = [e["fields"]["count"] for e in log_events(w2)
              if e["fields"]["message"] == "durable LED effects replayed"]
    assert counts == [3]


def test_led_binary_fallback_and_process_runtime(sandbox, led_env, controller, start_worker):
    recorder = sandbox.path / "led-args.txt"
    program = sandbox.path / "led-tool"
    program.write_text("#!/bin/sh\n"
                       f"printf '%s\\n' \"$#\" \"$@\" > {recorder}\n"
                       "read line && echo 'stdin was not empty'\n"
                       "case \"$1\" in three) exit 3;; kill) kill -9 $$;; esac\n"
                       "echo out; echo err >&2\n")
    program.chmod(0o755)
    manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    manifest.parent.mkdir(parents=True, exist_ok=True)
    base = {"image": "", "dataRoot": str(sandbox.path / "data")}
    manifest.write_text(json.dumps(dict(base, ledBinary=str(program))))

    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(led_env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")

    ran = data_of(ask(ctl, "cmd:host_led", "args-1", {"args": ["--gpu=0", "locate", 3]}))
    assert ran == {"ok": True, "code": 0, "stdout": "out\n", "stderr": "err\n"}
    assert recorder.read_text() == "2\n--gpu=0\nlocate\n"
    for i, bad in enumerate(["a b", "", "a" * 65]):
        r = ask(ctl, "cmd:host_led", f"bad-{i}", {"args": ["ok", bad]})
        assert r["success"] is False
        assert r["error"] == "bad payload: led argument contains characters that are not allowed"
    exited = data_of(ask(ctl, "cmd:host_led", "args-3", {"args": ["three"]}))
    assert exited["ok"] is False and exited["code"] == 3
    killed = data_of(ask(ctl, "cmd:host_led", "args-kill", {"args": ["kill"]}))
    assert killed["ok"] is False and killed["code"] is None

    manifest.write_text(json.dumps(base))
    r = ask(ctl, "cmd:host_led", "args-none", {"args": ["x"]})
    assert r["success"] is False
    assert r["error"] == "capability unavailable: no ledBinary configured in the manifest"
    stop_cleanly(w)

    # The process runtime drives no i2c: both commands are refused.
    ctl2 = controller([{"steps": [await_register(), ack()]}])
    w2 = start_worker(dict(led_env, ZORV_CONTROLLER_URLS=ctl2.url, ZORV_ENGINE_RUNTIME="process"))
    ctl2.wait_message("worker:register")
    for name in ("cmd:host_led", "cmd:host_led_refresh"):
        r = ask(ctl2, name, f"proc-{name}", {"intent": "locate", "gpuIndex": 0})
        assert r["success"] is False
        assert "i2c controls unavailable in process runtime" in r["error"], r
    stop_cleanly(w2)


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def proc_state(pid):
    """The state letter of a process, or None once it is gone (reaped)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return None


def wait_until(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        time.sleep(0.05)


def test_an_endless_led_binary_keeps_the_worker_bounded_and_ends_with_its_command(
        sandbox, led_env, controller, start_worker):
    pids, go, printed = (sandbox.path / n for n in ("led-pids", "led-go", "led-printed"))
    for fifo in (pids, go, printed):
        os.mkfifo(fifo)
    program = sandbox.path / "led-tool"
    # "endless" tells its pids, waits for the go, prints 256 MiB that the worker must read, says
    # so, and prints on without end; a child it started shares its process group.
    program.write_text("#!/bin/sh\n"
                       "case \"$1\" in\n"
                       "endless)\n"
                       "  sleep 1000 >/dev/null 2>&1 &\n"
                       f"  echo $$ $PPID $! > {pids}\n"
                       f"  read line < {go}\n"
                       "  head -c 268435456 /dev/zero\n"
                       f"  echo done > {printed}\n"
                       "  exec yes;;\n"
                       "esac\n")
    program.chmod(0o755)
    manifest = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    manifest.parent.mkdir(parents=True, exist_ok=True)
    manifest.write_text(json.dumps({"image": "", "dataRoot": str(sandbox.path / "data"),
                                    "ledBinary": str(program)}))

    ctl = controller([{"steps": [await_register(), ack()]}, {"steps": [await_register(), ack()]}])
    w = start_worker(dict(led_env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")

    ctl.act(command("cmd:host_led", "endless", {"args": ["endless"]}))
    leader, worker_pid, member = (int(v) for v in pids.read_text().split())
    try:
        before = rss_kib(worker_pid)
        go.write_text("go\n")
        assert printed.read_text() == "done\n"
        grown = rss_kib(worker_pid) - before
        assert grown < 64 * 1024, f"the worker grew by {grown} KiB reading 256 MiB"

        # The session's end aborts the command: the program and its group end, the program
        # reaped by the worker.
        ctl.act(close())
        wait_until(lambda: proc_state(leader) is None, "the led program reaped")
        wait_until(lambda: proc_state(member) in (None, "Z"), "its child ended")
    finally:
        for pid in (leader, member):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    stop_cleanly(w)
