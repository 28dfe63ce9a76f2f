"""GPU telemetry of the real binary over the fake NVML, driven through its control channel:
heartbeats, live statistics, GPU events and the Xid journal across a restart."""
import json
import re
import time

from test_session import (FAKE_NVML_DIR, ack, await_register, command, controller,  # noqa: F401
                          stop_cleanly, worker_env)


def gpu(i, temp):
    return {"name": "NVIDIA H100 80GB HBM3",
            "uuid": f"GPU-{i:08x}-2222-3333-4444-555555555555",
            "pci_bus_id": f"00000000:{0x17 + i:02x}:00.0",
            "memory": {"total": 85520809984, "used": 1073741824, "free": 84447068160},
            "utilization": {"gpu": 10, "memory": 5}, "temperature": temp,
            "power_usage_mw": 100000, "enforced_power_limit_mw": 700000,
            "clocks": {"sm": 1400}, "throttle_reasons": 0}


def of_type(ctl, type_):
    return [m for m in ctl.messages() if m["type"] == type_]


def events(ctl, kind):
    return [m["payload"] for m in of_type(ctl, "worker:gpu_event") if m["payload"]["kind"] == kind]


def response(ctl, request_id):
    ctl.wait(lambda evs: any(m["payload"].get("requestId") == request_id
                             for m in of_type(ctl, "worker:command_response")),
             what=f"response {request_id}")
    return next(m["payload"] for m in of_type(ctl, "worker:command_response")
                if m["payload"].get("requestId") == request_id)


def test_heartbeat_live_stats_events_and_the_xid_journal(sandbox, worker_env, controller,
                                                         start_worker):
    scenario = sandbox.path / "nvml-scenario.json"
    scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": [gpu(0, 40), gpu(1, 40)]}))
    control = sandbox.path / "nvml-control.jsonl"
    control.write_text("")
    env = dict(worker_env, ZORV_FAKE_NVML_CONTROL=str(control))
    uuid0 = gpu(0, 0)["uuid"]

    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
    beat = ctl.wait_message("worker:heartbeat")["payload"]
    assert list(beat) == ["nodeId", "seq", "digests", "gpuError"]
    assert beat["seq"] == 0 and beat["gpuError"] is None
    assert list(beat["digests"]) == ["containers", "cache"]
    # Empty until the staging module's first storage status publication, which may come first.
    assert re.fullmatch(r"(|[0-9a-f]{16})", beat["digests"]["cache"]), beat["digests"]

    ctl.act(command("cmd:gpu_live_start", "live-1"))
    assert response(ctl, "live-1")["data"] == {"started": True}
    ctl.wait(lambda evs: len(of_type(ctl, "worker:gpu_stats")) >= 2, what="two gpu_stats")
    stats = of_type(ctl, "worker:gpu_stats")
    assert list(stats[0]["payload"]) == ["nodeId", "gpus", "engineSamples"]
    assert [g["index"] for g in stats[0]["payload"]["gpus"]] == [0, 1]
    gap = stats[1]["timestamp"] - stats[0]["timestamp"]
    assert 1500 <= gap <= 2600, gap

    # Throttling and heat on GPU 1, and an Xid on GPU 0, while the worker runs.
    with control.open("a") as f:
        f.write(json.dumps({"gpu": 1, "set": {"throttle_reasons": 4, "temperature": 85}}) + "\n")
        f.write(json.dumps({"xid": 79, "gpu": 0}) + "\n")
    ctl.wait(lambda evs: events(ctl, "throttle_start") and events(ctl, "temp_band"),
             timeout=15, what="throttle and band events")
    journal = sandbox.path / "etc" / "xid-journal.json"
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if journal.exists() and '"code":79' in journal.read_text():
            break
        time.sleep(0.1)
    saved = json.loads(journal.read_text())
    assert saved["version"] == 1 and [e["code"] for e in saved["gpus"][uuid0]["events"]] == [79]

    ctl.act(command("cmd:gpu_xid_journal", "xid-1", {"gpuUuids": [f" {uuid0} "], "since": 0}))
    report = response(ctl, "xid-1")["data"]
    assert list(report) == ["bootId", "sampledAt", "eventsSince", "gpus"]
    assert report["gpus"][0]["uuid"] == uuid0 and report["gpus"][0]["live"] is True
    assert [e["code"] for e in report["gpus"][0]["events"]] == [79]

    # Two more sampler ticks and the next heartbeat: still one event of each kind.
    ctl.wait(lambda evs: len(of_type(ctl, "worker:heartbeat")) >= 2, timeout=15, what="heartbeat 1")
    assert [m["payload"]["seq"] for m in of_type(ctl, "worker:heartbeat")][:2] == [0, 1]
    start = events(ctl, "throttle_start")
    band = events(ctl, "temp_band")
    assert len(start) == 1 and start[0]["gpuIndex"] == 1 and start[0]["reasons"] == ["sw_power_cap"]
    assert len(band) == 1 and band[0]["band"] == "hot" and band[0]["temp"] == 85.0
    assert list(band[0]) == ["nodeId", "gpuIndex", "kind", "band", "temp", "at"]
    stop_cleanly(w)

    # Same boot: the restarted worker answers from the restored journal. A fresh control file:
    # the fake would otherwise replay the Xid to the new process.
    control2 = sandbox.path / "nvml-control-2.jsonl"
    control2.write_text("")
    ctl2 = controller([{"steps": [await_register(), ack(),
                                  command("cmd:gpu_xid_journal", "xid-2",
                                          {"gpuUuids": [uuid0], "since": 0})]}])
    w2 = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl2.url, ZORV_FAKE_NVML_CONTROL=str(control2)))
    again = response(ctl2, "xid-2")["data"]
    assert [e["code"] for e in again["gpus"][0]["events"]] == [79]
    assert len(again["gpus"][0]["coverage"]) >= 2  # one window per run of the listener
    stop_cleanly(w2)
