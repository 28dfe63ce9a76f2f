"""Engines on Docker with the real binary, the test controller and the test services' dockerd:
container events, the events stream subscribed again, Docker coming back during a session, and a
worker restarted beside running engines (metrics targets, re-adopted workloads, GPU claims).

Containers carry this test's own names and are removed at the end: the daemon is shared."""
import json
import pathlib
import subprocess
import sys
import time
import uuid

import pytest

from test_session import (ack, await_register, command, controller, log_events,  # noqa: F401
                          stop_cleanly, wait_count, worker_env)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from docker_api_proxy import DockerApiProxy  # noqa: E402
from conftest import free_port  # noqa: E402
from fake_engine_image import fake_engine_image  # noqa: E402

NODE = "worker-test-1"


def docker(*args):
    r = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"docker {' '.join(args)}: {r.stderr}"
    return r.stdout.strip()


@pytest.fixture
def engine_image():
    if subprocess.run(["docker", "version"], capture_output=True).returncode != 0:
        pytest.fail("dockerd is not running (scripts/test-services start)")
    return fake_engine_image()


@pytest.fixture
def names():
    """Makes names of this test's own containers; removes those containers at the end."""
    tag = uuid.uuid4().hex[:8]
    made = []

    def make(prefix="cmd-"):
        made.append(f"{prefix}zorv-e2e-{tag}-{len(made)}")
        return made[-1]

    yield make
    if made:
        subprocess.run(["docker", "rm", "-f", *made], capture_output=True, timeout=120)


@pytest.fixture
def proxy(sandbox):
    p = DockerApiProxy(sandbox.path / "docker-proxy.sock")
    yield p
    p.stop()


def container_events(ctl, name=None):
    return [m["payload"] for m in ctl.messages() if m["type"] == "worker:container_event"
            and (name is None or m["payload"]["containerName"] == name)]


def wait_event(ctl, name, event, timeout=30):
    return ctl.wait(lambda evs: next((p for p in container_events(ctl, name)
                                      if p["event"] == event), None),
                    timeout, f"container event {event} of {name}")


def heartbeats(ctl):
    return [m["payload"] for m in ctl.messages() if m["type"] == "worker:heartbeat"]


def test_container_events_of_the_workers_own_containers(sandbox, worker_env, controller,
                                                        start_worker, engine_image, names):
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
    first = ctl.wait_message("worker:heartbeat")["payload"]["digests"]["containers"]
    # The events watcher subscribes after registration; the first heartbeat comes after it.
    engine = names("infer-")
    engine_id = docker("run", "-d", "--name", engine, engine_image)
    started = wait_event(ctl, engine, "started")
    assert list(started) == ["nodeId", "event", "containerId", "containerName"]
    assert started == {"nodeId": NODE, "event": "started", "containerId": engine_id,
                       "containerName": engine}
    docker("kill", engine)
    died = wait_event(ctl, engine, "died")
    assert died == {"nodeId": NODE, "event": "died", "containerId": engine_id,
                    "containerName": engine}

    app = names("zorv-app-")
    plain = names("plain-")
    docker("run", "-d", "--name", app, engine_image)
    docker("run", "-d", "--name", plain, engine_image)
    docker("kill", plain)
    docker("kill", app)
    wait_event(ctl, app, "died")
    assert container_events(ctl, plain) == []
    # "kill" itself is no message: started and died only, once each.
    assert [p["event"] for p in container_events(ctl, engine)] == ["started", "died"]

    # The managed engine changed the snapshot the heartbeat reports.
    ctl.wait(lambda evs: any(h["digests"]["containers"] != first for h in heartbeats(ctl)),
             timeout=30, what="a heartbeat with another container digest")
    stop_cleanly(w)


def test_events_stream_is_subscribed_again_after_the_daemon_closed_it(
        sandbox, worker_env, controller, start_worker, engine_image, names, proxy):
    proxy.start()
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                          DOCKER_HOST=proxy.docker_host))
    proxy.wait(lambda: any(r["path"] == "/events" for r in proxy.requests()),
               what="the events subscription")
    proxy.wait(lambda: proxy.open_connections() >= 1, what="the open events stream")
    proxy.drop()  # as a restarting daemon closes its streams
    line = json.loads(w.wait_for("docker events stream ended"))
    assert line["fields"]["message"] == "docker events stream ended — resubscribing in 5s"
    assert line["level"] == "WARN"
    proxy.wait(lambda: sum(r["path"] == "/events" for r in proxy.requests()) == 2, timeout=15,
               what="the second subscription")
    engine = names("recipe-")
    engine_id = docker("run", "-d", "--name", engine, engine_image)
    assert wait_event(ctl, engine, "started")["containerId"] == engine_id
    stop_cleanly(w)


def test_docker_coming_back_reconnects_the_session_once(sandbox, worker_env, controller,
                                                        start_worker, proxy):
    # The daemon's socket does not exist yet: the session starts without Docker.
    ctl = controller([{"steps": [await_register(), ack(), command("cmd:host_status", "hs-1")]},
                      {"steps": [await_register(), ack(), command("cmd:host_status", "hs-2")]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                          DOCKER_HOST=proxy.docker_host, ZORV_TEST_DOCKER_RECOVERY_MS="300"))
    register = ctl.wait_message("worker:register", conn=1)
    assert register["payload"]["capabilities"]["docker"] is False

    def docker_module(conn):
        response = ctl.wait_message("worker:command_response", conn=conn)
        return next(m for m in response["payload"]["data"]["modules"] if m["name"] == "docker")

    down = docker_module(1)
    assert down["available"] is False
    assert down["detail"].startswith("docker socket unavailable: ")
    # A few recovery ticks find nothing.
    wait_count(w, '"connected (mTLS)"', 1)
    time.sleep(1)
    assert ctl.connections() == 1

    proxy.start()
    register = ctl.wait_message("worker:register", conn=2, timeout=30)
    assert register["payload"]["capabilities"]["docker"] is True
    up = docker_module(2)
    assert up == {"name": "docker", "available": True, "detail": "docker socket reachable"}
    # The new session's watcher has a client: no further reconnect.
    time.sleep(1)
    assert ctl.connections() == 2
    stop_cleanly(w)
    recovered = [e for e in log_events(w) if e["fields"]["message"] ==
                 "docker recovered — reconnecting to refresh worker capabilities"]
    assert len(recovered) == 1 and recovered[0]["level"] == "INFO"


def test_worker_restarted_beside_running_engines(sandbox, worker_env, controller, start_worker,
                                                 engine_image, names, proxy):
    # An engine a previous worker launched, with its metrics labels, its published port and GPU 0
    # (both shown by the proxy: the container itself publishes no port and asks for no GPU, so
    # that the workers of other files beside this one never readopt it as a workload); and one
    # whose device id is a GPU UUID.
    port = free_port()
    engine = names("infer-")
    engine_id = docker(
        "run", "-d", "--name", engine, "-e", f"ENGINE_PORT={port}",
        "--label", "com.gpu-zorvane.engine-metrics.engine=vllm",
        "--label", "com.gpu-zorvane.engine-metrics.image=vllm/vllm-openai:v0.8.5",
        "--label", f"com.gpu-zorvane.engine-metrics.port={port}",
        "--label", "com.gpu-zorvane.engine-metrics.gpu-ids=0", engine_image)
    other = names("recipe-")
    other_id = docker("run", "-d", "--name", other, engine_image)
    engine_ip = docker("inspect", "-f", "{{.NetworkSettings.Networks.bridge.IPAddress}}", engine)

    def devices(cid, ids, **patch):
        proxy.override("GET", f"/containers/{cid}/json", patch={"HostConfig": {"DeviceRequests": [
            {"Driver": "", "Count": 0, "DeviceIDs": ids, "Capabilities": [["gpu"]],
             "Options": {}}]}, **patch})

    devices(engine_id, ["0"], NetworkSettings={"Ports": {f"{port}/tcp": [
        {"HostIp": "127.0.0.1", "HostPort": str(port)}]}})
    devices(other_id, ["GPU-00000001-2222-3333-4444-555555555555"])
    proxy.start()

    # GPUs with live figures, so that the statistics list them.
    (sandbox.path / "nvml-scenario.json").write_text(json.dumps({
        "driver_version": "550.54.15",
        "gpus": [{"name": "NVIDIA H100 80GB HBM3",
                  "uuid": f"GPU-{i:08x}-2222-3333-4444-555555555555",
                  "pci_bus_id": f"00000000:{0x17 + i:02x}:00.0",
                  "memory": {"total": 85520809984, "used": 1073741824, "free": 84447068160},
                  "utilization": {"gpu": 10, "memory": 5}, "temperature": 40,
                  "power_usage_mw": 100000, "enforced_power_limit_mw": 700000,
                  "clocks": {"sm": 1400}, "throttle_reasons": 0} for i in range(2)]}))
    ctl = controller([{"steps": [await_register(), ack(), command("cmd:gpu_live_start", "live")]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, DOCKER_HOST=proxy.docker_host,
                          ZORV_LOG="info,gpu_zorvane_worker::modules::staging::engine=debug"))
    # The daemon is shared: other tests' engines may be readopted first.
    w.wait_for(f'"engine readopted","workload_id":"{engine_id}"')
    readopted = [e["fields"] for e in log_events(w) if e["fields"]["message"] == "engine readopted"
                 and e["fields"]["workload_id"] == engine_id]
    assert readopted == [{"message": "engine readopted", "workload_id": engine_id, "port": port,
                          "engine_host": engine_ip}]

    def stats_with_sample(evs):
        for m in ctl.messages():
            if m["type"] != "worker:gpu_stats":
                continue
            samples = [s for s in m["payload"]["engineSamples"] if s["workloadId"] == engine_id]
            if samples:
                return m["payload"], samples[0]
        return None

    payload, sample = ctl.wait(stats_with_sample, timeout=30, what="an engine sample")
    assert sample["gpuIds"] == [0]
    assert sample["kvCachePct"] == 25.0
    assert sample["numRunning"] == 2 and sample["numWaiting"] == 1
    # GPU 0 is claimed again from the engine's device request; the UUID gives no claim.
    ctl.wait(lambda evs: any(m["type"] == "worker:gpu_stats" and
                             [g["ours"] for g in m["payload"]["gpus"]] == [True, False]
                             for m in ctl.messages()),
             timeout=30, what="GPU 0 held by the engine")

    # The engine ends: its target goes, so its samples stop.
    docker("kill", engine)
    wait_event(ctl, engine, "died")
    seen = len(ctl.messages())
    ctl.wait(lambda evs: sum(m["type"] == "worker:gpu_stats" for m in ctl.messages()[seen:]) >= 2,
             timeout=30, what="two more gpu_stats")
    later = [m for m in ctl.messages()[seen:] if m["type"] == "worker:gpu_stats"][-1]
    assert all(s["workloadId"] != engine_id for s in later["payload"]["engineSamples"])
    stop_cleanly(w)
