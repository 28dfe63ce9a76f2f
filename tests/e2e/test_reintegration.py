"""PCIe checks and GPU stress tests of the real binary over the fake NVML and the fake CUDA
driver: copy bandwidth, AER counters, and a torture test cancelled while it runs."""
import json
import os
import pathlib

from test_monitor import of_type, response
from test_session import (FAKE_NVML_DIR, ack, await_register, command, controller,  # noqa: F401
                          gpus, stop_cleanly, worker_env)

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
