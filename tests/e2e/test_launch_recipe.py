"""cmd:launch_recipe through the real binary and the test controller, with a model staged from
nginx by the recipe's own source plan.

Host-process engines (ZORV_ENGINE_RUNTIME=process, `busybox httpd` as the engine): the reply, the
state file, a death reported by the supervisor, a failing engine's exit text, cache deletion
refused while the engine runs, a new worker reaping the engines of the one before, the leader
identity check on persisted groups, no zombie after many launches, and a state clear that cannot
be written on a full file system. Docker engines with the fake-engine image: the reply, the
activity order, and a port taken between probe and start."""
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import uuid

import pytest

from test_session import ack, await_register, command, controller, stop_cleanly  # noqa: F401
from test_session import worker_env  # noqa: F401
from test_staging import REPO, Model, Nginx, response, write_manifest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from docker_api_proxy import DockerApiProxy  # noqa: E402
from fake_engine_image import fake_engine_image  # noqa: E402

BUSYBOX = "/bin/busybox"
IMAGE = "zorv/fake-engine@sha256:" + "ab" * 32
MODELS = '{"object":"list","data":[{"id":"fake-model","object":"model"}]}\n'


@pytest.fixture
def engine_www(tmp_path):
    """What the host engine serves: a health page and the model list."""
    www = tmp_path / "engine-www"
    (www / "v1").mkdir(parents=True)
    (www / "health").write_text("ok\n")
    (www / "v1" / "models").write_text(MODELS)
    return www


@pytest.fixture
def staged_model(sandbox):
    """A small model behind nginx; the recipe's source plan stages it into the primary hub."""
    repo = write_manifest(sandbox)
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 40, "model.safetensors": 256 << 10})
    peer = Nginx(sandbox.path / "peer", www, "g1")
    yield repo, model, peer
    peer.stop()


def recipe(model, peer, name="e2e-recipe", image=IMAGE, port_flag="-p"):
    args_map = {"port": {"flag": port_flag, "source": "runtime.port"},
                "model": {"flag": "env:ZORV_E2E_MODEL", "source": "model.hfRepo"}}
    return {"name": name, "gpuIds": [],
            "engine": {"name": "fake", "dockerImage": image, "argsMap": json.dumps(args_map),
                       "healthCheck": json.dumps({"path": "/health", "port_source": "runtime"})},
            "model": model.ref(), "sourcePlan": model.plan((peer.url, "g1"))}


@pytest.fixture
def process_env(sandbox, worker_env, engine_www):
    run_dir = sandbox.path / "run-dir"
    run_dir.mkdir()
    env = dict(worker_env, ZORV_ENGINE_RUNTIME="process", ZORV_ENGINE_IMAGE_DIGEST=IMAGE,
               ZORV_RUNTIME_DIR=str(run_dir),
               ZORV_PROCESS_ENGINE_COMMAND=f"{BUSYBOX} httpd -f -h {engine_www}")
    return env, run_dir / "process-workloads.json"


def state(path):
    return json.loads(path.read_text())


def container_events(ctl):
    return [m["payload"] for m in ctl.messages() if m["type"] == "worker:container_event"]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers kill(0); its state in /proc says it is gone.
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def launch_one(controller, start_worker, env, model, peer):
    """A registered worker that launched one engine: the controller, the worker, the reply's data."""
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")
    ctl.act(command("cmd:launch_recipe", "l-1", recipe(model, peer)))
    reply = response(ctl, "l-1", timeout=120)
    assert "error" not in reply, reply
    return ctl, w, reply["data"]


def test_process_engine_launches_is_recorded_and_its_death_is_reported(
        sandbox, process_env, controller, start_worker, staged_model):
    env, state_path = process_env
    repo, model, peer = staged_model
    ctl, w, data = launch_one(controller, start_worker, env, model, peer)
    pgid = None
    try:
        assert data["engineHost"] == "127.0.0.1"
        assert data["workloadId"].startswith("process-")
        assert data["dockerContainerId"] == data["workloadId"]
        assert data["servedModelName"] == "fake-model"
        port = data["apiPort"]
        assert 8001 <= port < 65535
        pgid = int(data["workloadId"].removeprefix("process-"))

        saved = state(state_path)
        assert saved["supervisor_pid"] == w.proc.pid
        [entry] = saved["workloads"]
        assert entry["workload_id"] == data["workloadId"]
        assert entry["pgid"] == pgid and entry["port"] == port
        assert entry["host"] == "127.0.0.1" and entry["engine_image"] == IMAGE
        # The engine leads its own group and is the worker's child.
        stat = pathlib.Path(f"/proc/{pgid}/stat").read_text().rsplit(")", 1)[1].split()
        assert int(stat[1]) == w.proc.pid and int(stat[2]) == pgid
        assert (repo / "snapshots").is_dir()

        os.kill(pgid, signal.SIGKILL)
        died = ctl.wait(lambda evs: next((p for p in container_events(ctl)
                                          if p["event"] == "died"), None),
                        30, "the died event")
        assert died["containerId"] == data["workloadId"]
        assert died["containerName"].startswith("e2e-recipe-")
        assert died["nodeId"] == "worker-test-1"
        ctl.wait(lambda evs: state(state_path)["workloads"] == [], 30,
                 "the entry gone from the state file")
        # Reaped by the worker, not left a zombie.
        ctl.wait(lambda evs: not pathlib.Path(f"/proc/{pgid}").exists(), 30,
                 "the engine reaped")
        stop_cleanly(w)
    finally:
        if pgid and pathlib.Path(f"/proc/{pgid}").exists():
            kill_group(pgid)


def test_engine_that_exits_fails_the_launch_with_its_exit_status_and_output(
        sandbox, process_env, controller, start_worker, staged_model, tmp_path):
    env, state_path = process_env
    repo, model, peer = staged_model
    failing = tmp_path / "failing-engine"
    failing.write_text("#!/bin/sh\necho 'loading weights'\necho 'CUDA error: no device' >&2\n"
                       "exit 1\n")
    failing.chmod(0o755)
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url,
                          ZORV_PROCESS_ENGINE_COMMAND=str(failing)))
    ctl.wait_message("worker:register")
    ctl.act(command("cmd:launch_recipe", "l-1", recipe(model, peer)))
    reply = response(ctl, "l-1", timeout=120)
    error = reply["error"]
    assert error.startswith("engine process exited (exit status: 1); logs (tail): "), reply
    assert "loading weights" in error and "CUDA error: no device" in error
    assert state(state_path)["workloads"] == []
    stop_cleanly(w)


def test_cache_deletion_refuses_a_model_a_running_process_engine_uses(
        sandbox, process_env, controller, start_worker, staged_model):
    env, state_path = process_env
    repo, model, peer = staged_model
    ctl, w, data = launch_one(controller, start_worker, env, model, peer)
    pgid = int(data["workloadId"].removeprefix("process-"))
    try:
        ctl.act(command("cmd:delete_cached_model", "d-1", {"repoId": REPO}))
        refused = response(ctl, "d-1")
        assert "cached_model_in_use" in refused.get("error", ""), refused
        assert (repo / "snapshots").is_dir()

        # Once the engine is gone, the same deletion goes through.
        os.kill(pgid, signal.SIGKILL)
        ctl.wait(lambda evs: state(state_path)["workloads"] == [], 30, "the engine gone")
        ctl.act(command("cmd:delete_cached_model", "d-2", {"repoId": REPO}))
        deleted = response(ctl, "d-2")
        assert "error" not in deleted, deleted
        assert not repo.exists()
        stop_cleanly(w)
    finally:
        if pathlib.Path(f"/proc/{pgid}").exists():
            kill_group(pgid)



@pytest.fixture
def docker_engine_image():
    if subprocess.run(["docker", "version"], capture_output=True, timeout=60).returncode != 0:
        pytest.fail("dockerd is not running (scripts/test-services start)")
    return fake_engine_image()


@pytest.fixture
def engine_name():
    """A managed engine name of this test's own (the daemon is shared); its containers are
    removed at the end."""
    name = f"recipe-zorv-e2e-{uuid.uuid4().hex[:8]}"
    yield name
    ids = subprocess.run(["docker", "ps", "-aq", "--filter", f"name={name}"],
                         capture_output=True, text=True, timeout=60).stdout.split()
    if ids:
        subprocess.run(["docker", "rm", "-f", *ids], capture_output=True, timeout=120)


def docker_recipe(model, peer, name, image):
    # The fake engine listens on $ENGINE_PORT: the port reaches it as an environment variable.
    return recipe(model, peer, name=name, image=image, port_flag="env:ENGINE_PORT")


def inspect(container):
    r = subprocess.run(["docker", "inspect", container], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)[0]


def hold_port(port):
    """A listener on 127.0.0.1:port, as the worker's own health endpoint on its default port;
    None when something else holds it already."""
    s = socket.socket()
    # As a server binds: connections of an earlier run still in TIME_WAIT do not stop it.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    s.listen()
    return s


def test_docker_engine_launches_with_activity_and_reply(sandbox, worker_env, controller,
                                                        start_worker, staged_model,
                                                        docker_engine_image, engine_name):
    repo, model, peer = staged_model
    held = hold_port(8001)
    try:
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url))
        ctl.wait_message("worker:register")
        ctl.act(command("cmd:launch_recipe", "l-1",
                        docker_recipe(model, peer, engine_name, docker_engine_image)))
        reply = response(ctl, "l-1", timeout=180)
    finally:
        if held:
            held.close()
    assert "error" not in reply, reply
    data = reply["data"]
    container = inspect(data["workloadId"])
    assert container["Name"].startswith(f"/{engine_name}-")
    assert container["State"]["Running"]
    assert data["dockerContainerId"] == data["workloadId"] == container["Id"]
    assert data["servedModelName"] == "fake-model"
    assert data["engineHost"] == container["NetworkSettings"]["Networks"]["bridge"]["IPAddress"]
    port = data["apiPort"]
    # 8001 is taken (the health endpoint's default port): the probe moves past it.
    assert 8001 < port < 9001
    assert container["HostConfig"]["PortBindings"] == {
        f"{port}/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(port)}]}
    env = container["Config"]["Env"]
    assert f"ENGINE_PORT={port}" in env and f"ZORV_E2E_MODEL={REPO}" in env
    assert (repo / "snapshots").is_dir()

    # The staging's model activity, then "launching" (sent in the finished form), then the
    # finished activity, then the reply.
    frames = [m for m in ctl.messages()
              if m["type"] == "worker:activity" or m["payload"].get("requestId") == "l-1"]
    kinds = [("reply" if m["type"] != "worker:activity" else
              "model" if m["payload"]["activity"] else "finished") for m in frames]
    assert kinds[-3:] == ["finished", "finished", "reply"], kinds
    assert set(kinds[:-3]) == {"model"}, kinds
    for m in frames[-3:-1]:
        assert m["payload"] == {"nodeId": "worker-test-1", "activity": None}
    stop_cleanly(w)


def test_docker_port_taken_between_probe_and_start_moves_to_the_next_port(
        sandbox, worker_env, controller, start_worker, staged_model, docker_engine_image,
        engine_name):
    repo, model, peer = staged_model
    proxy = DockerApiProxy(sandbox.path / "docker-proxy.sock").start()
    try:
        # The daemon's answer when another process bound the port after the worker probed it.
        proxy.override("POST", r"/containers/[^/]+/start", times=1, respond={
            "status": 500, "body": {"message": "driver failed programming external connectivity "
                                               "on endpoint x: Bind for 127.0.0.1:8001 failed: "
                                               "port is already allocated"}})
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url,
                              DOCKER_HOST=proxy.docker_host))
        ctl.wait_message("worker:register")
        ctl.act(command("cmd:launch_recipe", "l-1",
                        docker_recipe(model, peer, engine_name, docker_engine_image)))
        reply = response(ctl, "l-1", timeout=180)
        assert "error" not in reply, reply
        calls = [(r["method"], r["path"]) for r in proxy.requests()
                 if r["path"].startswith("/containers/") and r["method"] != "GET"]
        creates = [r for r in proxy.requests() if r["path"] == "/containers/create"]
        assert len(creates) == 2, calls
        # The refused container is removed; a second one, on a later port, runs and answers.
        first_id = next(p.split("/")[2] for m, p in calls if m == "POST" and
                        p.endswith("/start"))
        assert ("DELETE", f"/containers/{first_id}") in calls, calls
        assert first_id != reply["data"]["workloadId"]
        container = inspect(reply["data"]["workloadId"])
        assert container["State"]["Running"]
        port = reply["data"]["apiPort"]
        assert port > 8001
        assert container["HostConfig"]["PortBindings"] == {
            f"{port}/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(port)}]}
        assert reply["data"]["servedModelName"] == "fake-model"
        stop_cleanly(w)
    finally:
        proxy.stop()


def start_ticks(pid):
    return int(pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])


def launch(ctl, request_id, model, peer):
    ctl.act(command("cmd:launch_recipe", request_id, recipe(model, peer)))
    reply = response(ctl, request_id, timeout=120)
    assert "error" not in reply, reply
    return reply["data"]


def test_a_new_worker_reaps_the_engines_of_the_one_before(
        sandbox, process_env, controller, start_worker, staged_model, tmp_path, engine_www):
    env, state_path = process_env
    repo, model, peer = staged_model
    # An engine that notes each SIGTERM and lives on: only the SIGKILL that follows ends it.
    marks = tmp_path / "signals"
    engine = tmp_path / "stubborn-engine"
    engine.write_text(f"""#!/usr/bin/python3
import http.server, os, signal, sys
def note(sig, frame):
    with open("{marks}", "a") as f:
        f.write("TERM\\n")
signal.signal(signal.SIGTERM, note)
port = int(sys.argv[sys.argv.index("-p") + 1])
os.chdir("{engine_www}")
http.server.ThreadingHTTPServer(("127.0.0.1", port),
                                http.server.SimpleHTTPRequestHandler).serve_forever()
""")
    engine.chmod(0o755)
    env = dict(env, ZORV_PROCESS_ENGINE_COMMAND=str(engine))
    ctl = controller([{"steps": [await_register(), ack()]}, {"steps": [await_register(), ack()]}])
    first = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")
    old = launch(ctl, "l-1", model, peer)
    old_pgid = int(old["workloadId"].removeprefix("process-"))
    new_pgid = None
    try:
        old_state = state(state_path)
        assert [w["pgid"] for w in old_state["workloads"]] == [old_pgid]
        # The worker goes without a word; its engine keeps running in its own group.
        first.proc.kill()
        first.proc.wait(30)
        assert alive(old_pgid)

        second = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
        ctl.wait(lambda evs: ctl.connections() >= 2, 30, "the second worker's session")
        ctl.wait_message("worker:register", conn=2)
        new = launch(ctl, "l-2", model, peer)
        new_pgid = int(new["workloadId"].removeprefix("process-"))
        # SIGTERM came first (the hub watcher's reap at start and the launch's may both send it).
        assert set(marks.read_text().split()) == {"TERM"}
        assert not alive(old_pgid)
        new_state = state(state_path)
        assert new_state["supervisor_pid"] == second.proc.pid
        assert new_state["supervisor_instance_token"] != old_state["supervisor_instance_token"]
        assert [w["pgid"] for w in new_state["workloads"]] == [new_pgid]
        stop_cleanly(second)
    finally:
        for pgid in (old_pgid, new_pgid):
            if pgid and pathlib.Path(f"/proc/{pgid}").exists():
                kill_group(pgid)


@pytest.mark.parametrize("ticks_off, killed", [(1, False), (0, True)],
                         ids=["other-start-ticks", "true-start-ticks"])
def test_a_persisted_group_is_signalled_only_while_its_leader_is_the_same_process(
        sandbox, process_env, controller, start_worker, staged_model, ticks_off, killed):
    env, state_path = process_env
    repo, model, peer = staged_model
    # An unrelated process leading its own group, named in a previous worker's file.
    bystander = subprocess.Popen([BUSYBOX, "sleep", "600"], start_new_session=True)
    engine_pgid = None
    try:
        state_path.write_text(json.dumps({
            "supervisor_pid": 1, "supervisor_instance_token": "an-earlier-worker",
            "workloads": [{"workload_id": f"process-{bystander.pid}", "pgid": bystander.pid,
                           "host": "127.0.0.1", "port": 1, "engine": "fake",
                           "engine_image": IMAGE, "gpu_ids": [],
                           "leader_start_ticks": start_ticks(bystander.pid) + ticks_off}]}))
        ctl = controller([{"steps": [await_register(), ack()]}])
        w = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
        ctl.wait_message("worker:register")
        data = launch(ctl, "l-1", model, peer)
        engine_pgid = int(data["workloadId"].removeprefix("process-"))
        if killed:
            assert bystander.wait(30) < 0  # ended by a signal
        else:
            assert bystander.poll() is None
        # Either way the old entry is gone: the file lists this worker's engine only.
        assert [e["pgid"] for e in state(state_path)["workloads"]] == [engine_pgid]
        stop_cleanly(w)
    finally:
        if bystander.poll() is None:
            bystander.kill()
            bystander.wait(30)
        if engine_pgid and pathlib.Path(f"/proc/{engine_pgid}").exists():
            kill_group(engine_pgid)


def zombie_children(pid):
    out = subprocess.run(["ps", "-o", "pid=,stat=", "--ppid", str(pid)], capture_output=True,
                         text=True, timeout=30).stdout
    return [line for line in out.splitlines() if line.split()[1].startswith("Z")]


def test_fifty_launches_and_deaths_leave_no_zombie(sandbox, process_env, controller,
                                                   start_worker, staged_model):
    env, state_path = process_env
    repo, model, peer = staged_model
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")
    pgids = []
    try:
        for i in range(50):
            data = launch(ctl, f"l-{i}", model, peer)
            pgid = int(data["workloadId"].removeprefix("process-"))
            pgids.append(pgid)
            os.killpg(pgid, signal.SIGKILL)
            # By its id: the worker also reports the deaths of other tests' Docker containers.
            ctl.wait(lambda evs: any(p["event"] == "died" and p["containerId"] == data["workloadId"]
                                     for p in container_events(ctl)),
                     30, f"the death of engine {i}")
        deaths = [p["containerId"] for p in container_events(ctl)
                  if p["event"] == "died" and p["containerId"].startswith("process-")]
        assert sorted(deaths) == sorted(f"process-{p}" for p in pgids), "one death per engine"
        ctl.wait(lambda evs: state(state_path)["workloads"] == [], 30, "an empty state file")
        ctl.wait(lambda evs: not any(pathlib.Path(f"/proc/{p}").exists() for p in pgids), 30,
                 "every engine reaped")
        assert zombie_children(w.proc.pid) == []
        stop_cleanly(w)
    finally:
        for pgid in pgids:
            if pathlib.Path(f"/proc/{pgid}").exists():
                kill_group(pgid)


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 1 MiB tmpfs of this test's own."""
    mnt = tmp_path / "small-run"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mnt)],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        pytest.fail(f"mount tmpfs: {r.stderr}")
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], capture_output=True, timeout=30)


def fill(directory):
    """Fills the file system under `directory` to the last byte; returns the filler."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        for size in (1 << 16, 1):
            try:
                while f.write(b"\0" * size) == size:
                    pass
            except OSError:
                pass
    return filler


def test_a_clear_that_cannot_be_written_keeps_the_previous_file(
        sandbox, process_env, controller, start_worker, staged_model, small_tmpfs):
    env, _ = process_env
    repo, model, peer = staged_model
    state_path = small_tmpfs / "process-workloads.json"
    # A previous worker's file naming a group that no longer runs.
    previous = json.dumps({"supervisor_pid": 1, "supervisor_instance_token": "an-earlier-worker",
                           "workloads": [{"workload_id": "process-999999999", "pgid": 999999999,
                                          "host": "127.0.0.1", "port": 1, "engine": "fake",
                                          "engine_image": IMAGE, "gpu_ids": []}]})
    state_path.write_text(previous)
    filler = fill(small_tmpfs)
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_RUNTIME_DIR=str(small_tmpfs)))
    ctl.wait_message("worker:register")
    pgid = None
    try:
        ctl.act(command("cmd:launch_recipe", "l-1", recipe(model, peer)))
        refused = response(ctl, "l-1", timeout=120)
        assert refused.get("error", "").startswith("clear process state: "), refused
        assert state_path.read_text() == previous
        assert sorted(p.name for p in small_tmpfs.iterdir()) == ["filler",
                                                                 "process-workloads.json"]

        filler.unlink()
        data = launch(ctl, "l-2", model, peer)
        pgid = int(data["workloadId"].removeprefix("process-"))
        saved = state(state_path)
        assert [e["pgid"] for e in saved["workloads"]] == [pgid]
        assert saved["supervisor_pid"] == w.proc.pid
        stop_cleanly(w)
    finally:
        if pgid and pathlib.Path(f"/proc/{pgid}").exists():
            kill_group(pgid)
