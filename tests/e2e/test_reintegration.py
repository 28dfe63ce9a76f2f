"""PCIe checks and GPU stress tests of the real binary over the fake NVML and the fake CUDA
driver: copy bandwidth, AER counters, and a torture test cancelled while it runs."""
import json
import os
import pathlib

from test_session import (FAKE_NVML_DIR, ack, await_register, command, controller,  # noqa: F401
                          gpus, stop_cleanly, worker_env)

def of_type(ctl, type_):
    return [m for m in ctl.messages() if m["type"] == type_]


def response(ctl, request_id):
    ctl.wait(lambda evs: any(m["payload"].get("requestId") == request_id
                             for m in of_type(ctl, "worker:command_response")),
             what=f"response {request_id}")
    return next(m["payload"] for m in of_type(ctl, "worker:command_response")
                if m["payload"].get("requestId") == request_id)


FAKE_CUDA_DIR = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", "")) / "tests" / "fakes" / "cuda"


def cuda_env(sandbox, worker_env):
    assert (FAKE_CUDA_DIR / "libcuda.so.1").exists(), "the fake CUDA driver is not built"
    gpu0 = gpus(2)[0]
    scenario = sandbox.path / "cuda-scenario.json"
    # 20 copies of 25 ms each way; one 64 MiB chunk to test; kernels that take no time.
    scenario.write_text(json.dumps({
        "devices": [{"uuid": gpu0["uuid"], "pci_bus_id": "0000:17:00.0", "sm_count": 1,
                     "free_mib": 576}],
        "copy_ns": 25000000, "kernel_ns": 0}))
    return dict(worker_env, LD_LIBRARY_PATH=f"{FAKE_NVML_DIR}:{FAKE_CUDA_DIR}",
                ZORV_FAKE_CUDA_SCENARIO=str(scenario))


def test_bandwidth_aer_and_a_cancelled_torture_test(sandbox, worker_env, controller,
                                                     start_worker):
    env = cuda_env(sandbox, worker_env)
    uuid0 = gpus(2)[0]["uuid"]
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:heartbeat")

    ctl.act(command("cmd:pcie_bandwidth", "bw-1", {"gpuIds": [0, 1]}))
    data = response(ctl, "bw-1")["data"]
    assert data["image"] == "in-process (libcuda)" and data["isolated"] is True
    measured, missing = data["results"]
    assert list(measured) == ["gpu", "h2d_gbps", "d2h_gbps"]
    # 5.36870912 GB over 0.5 s of copies is 10.7 GB/s; real time only adds to the copies.
    assert 9.0 <= measured["h2d_gbps"] <= 10.7 and 9.0 <= measured["d2h_gbps"] <= 10.7, measured
    assert missing == {"gpu": 1, "error": "no CUDA device matches PCI 00000000:18:00.0"}
    assert "error" not in data

    ctl.act(command("cmd:pcie_aer", "aer-1"))
    aer = response(ctl, "aer-1")["data"]
    assert aer["available"] is True
    assert [(g["bdf"], g["index"]) for g in aer["gpus"]] == [("0000:17:00.0", 0), ("0000:18:00.0", 1)]

    ctl.act(command("cmd:gpu_torture_start", "t-1", {"gpuUuid": uuid0, "durationSec": 60}))
    assert response(ctl, "t-1")["data"] == {"started": True}
    ctl.wait(lambda evs: of_type(ctl, "worker:gpu_torture_progress"), what="a progress event")
    first = of_type(ctl, "worker:gpu_torture_progress")[0]["payload"]
    assert list(first) == ["gpuUuid", "phase", "progress", "elapsedSec", "at"]
    assert first["gpuUuid"] == uuid0 and first["phase"] == "memory"

    ctl.act(command("cmd:gpu_torture_start", "t-2", {"gpuUuid": uuid0, "durationSec": 60}))
    refused = response(ctl, "t-2")
    assert refused["success"] is False
    assert refused["error"] == "gpu_busy: a torture test already runs on this GPU"

    ctl.act(command("cmd:gpu_torture_cancel", "c-1", {"gpuUuid": uuid0}))
    assert response(ctl, "c-1")["data"] == {"cancelled": True}
    ctl.wait(lambda evs: of_type(ctl, "worker:gpu_torture_result"), what="the result")
    result = of_type(ctl, "worker:gpu_torture_result")[0]["payload"]
    assert result["passed"] is False and result["failure"] == "cancelled"
    assert result["detail"] == "cancelled" and result["driverVersion"] == "550.54.15"
    stop_cleanly(w)


def test_xid_and_foreign_process_during_a_test_end_it(sandbox, worker_env, controller,
                                                      start_worker):
    control = sandbox.path / "nvml-control.jsonl"
    control.write_text("")
    env = dict(cuda_env(sandbox, worker_env), ZORV_FAKE_NVML_CONTROL=str(control))
    uuid0, uuid1 = gpus(2)[0]["uuid"], gpus(2)[1]["uuid"]
    scenario = json.loads(pathlib.Path(env["ZORV_FAKE_CUDA_SCENARIO"]).read_text())
    scenario["devices"].append({"uuid": uuid1, "pci_bus_id": "0000:18:00.0", "sm_count": 1,
                                "free_mib": 576})
    pathlib.Path(env["ZORV_FAKE_CUDA_SCENARIO"]).write_text(json.dumps(scenario))
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:heartbeat")

    def result_for(uuid):
        return [m["payload"] for m in of_type(ctl, "worker:gpu_torture_result")
                if m["payload"]["gpuUuid"] == uuid]

    for i, uuid in enumerate((uuid0, uuid1)):
        ctl.act(command("cmd:gpu_torture_start", f"t-{i}", {"gpuUuid": uuid, "durationSec": 60}))
        assert response(ctl, f"t-{i}")["data"] == {"started": True}
    ctl.wait(lambda evs: len(of_type(ctl, "worker:gpu_torture_progress")) >= 2,
             what="both tests running")
    # An Xid from GPU 0 reaches the journal through the fake NVML's events; a process starts
    # computing on GPU 1.
    with control.open("a") as f:
        f.write(json.dumps({"xid": 79, "gpu": 0}) + "\n")
        f.write(json.dumps({"gpu": 1, "set": {"processes": [4242]}}) + "\n")
    ctl.wait(lambda evs: result_for(uuid0) and result_for(uuid1), timeout=20, what="both results")
    xid = result_for(uuid0)[0]
    assert xid["failure"] == "xid" and xid["xidCodes"] == [79]
    assert xid["detail"] == "Xid 79 reported during the test"
    busy = result_for(uuid1)[0]
    assert busy["failure"] == "gpu_busy"
    assert busy["detail"] == "another process started computing on the GPU (PID 4242)"
    stop_cleanly(w)
