"""Benchmarks through the real binary (the variant with the test update key) and the test
controller. The signed stand-in harness and the prompt corpora are served by `python3 -m
http.server` as the controller's release endpoint; the model is staged from nginx first, since a
benchmark's engine launch carries no source plan.

Load mode against the streaming fake engine on Docker: three runs on one engine, their job files,
progress and measurements, and the three ways a corpus is found (downloaded, already on disk, a
wrong copy on disk replaced). Scripted mode against host-process engines: a download over the
corpus size, a harness signed for an older build, a flood of standard error with output that is
not UTF-8, and a cancelled run whose forked grandchild goes with it while a second request on the
same GPU is refused."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

from conftest import started_workers
from test_session import ack, await_register, command, controller, stop_cleanly  # noqa: F401
from test_session import worker_env  # noqa: F401
from test_staging import Model, Nginx, free_tcp_port, response, stage_payload, wait_port
from test_staging import write_manifest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from fake_engine_image import stream_engine_image  # noqa: E402

NEXT_BINARY = os.environ.get("ZORV_WORKER_NEXT_BINARY")
NEXT_BUILD_ID = os.environ.get("ZORV_NEXT_BUILD_ID")
BINARY_DIR = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", ""))
HARNESS = BINARY_DIR / "tests" / "fakes" / "bench_harness" / "bench_harness"
FAKE_ENGINE = BINARY_DIR / "tests" / "fakes" / "fake_engine" / "fake_engine"
SIGN_RELEASE = pathlib.Path(__file__).resolve().parents[1] / "support" / "sign-release"
OLDER_BUILD = "20240101000000-" + "0123456789" * 4
PROCESS_IMAGE = "zorv/fake-engine@sha256:" + "cd" * 32
BENCHMARK_ID = 5

# The engine's timing: the first token after 200 ms, then one every 20 ms, 64 in all.
ENGINE_ARGS = "--ttft-ms 200 --itl-ms 20 --tokens 64 --slots 16"
E2E_MS = 200 + 63 * 20


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def corpus_text(profile):
    return "".join(json.dumps({"prompt": f"{profile} prompt {i}"}) + "\n" for i in range(4))


class ReleaseServer:
    """`python3 -m http.server` serving <dir>/releases; its request log is its standard error."""

    def __init__(self, d: pathlib.Path):
        self.root = d / "releases"
        (self.root / "corpus").mkdir(parents=True)
        self.port = free_tcp_port()
        self.log_path = d / "http.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                 str(d), str(self.port)], stdout=subprocess.DEVNULL, stderr=log)
        wait_port(self.port, "the release server")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/releases"

    def publish_harness(self, build):
        binary = self.root / "gpu-zorvane-bench"
        shutil.copyfile(HARNESS, binary)
        r = subprocess.run([str(SIGN_RELEASE), "--release", "gpu-zorvane-bench", str(binary),
                            build], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr

    def publish_corpus(self, profile, text):
        (self.root / "corpus" / f"{profile}.jsonl").write_text(text)
        return {"sha256": sha256(text.encode()), "size": len(text.encode())}

    def requested(self):
        return re.findall(r'"GET (\S+) HTTP', self.log_path.read_text())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def bench_env(sandbox, worker_env):
    """The worker's environment, the release endpoint with the harness signed for the worker's
    own build, and a staged model's source (nginx)."""
    if not NEXT_BINARY or not os.access(NEXT_BINARY, os.X_OK):
        pytest.fail("ZORV_WORKER_NEXT_BINARY must name the built gpu-zorvane-worker-next")
    for built in (HARNESS, FAKE_ENGINE):
        if not built.exists():
            pytest.fail(f"{built} is not built")
    write_manifest(sandbox)
    release = ReleaseServer(sandbox.path / "release")
    release.publish_harness(NEXT_BUILD_ID)
    www = sandbox.path / "www"
    model = Model(www, {"config.json": 40, "model.safetensors": 64 << 10})
    peer = Nginx(sandbox.path / "peer", www, "g1")
    run_dir = sandbox.path / "run-dir"
    jobs = sandbox.path / "jobs"
    run_dir.mkdir()
    jobs.mkdir()
    env = dict(worker_env, ZORV_CONTROLLER_RELEASE_URL=release.url,
               ZORV_RUNTIME_DIR=str(run_dir),
               ZORV_BENCH_EXEC_DIR=str(sandbox.path / "bench-exec"),
               ZORV_BENCH_CORPUS_DIR=str(sandbox.path / "corpus"),
               ZORV_BENCH_PCIE_PROBE="0",
               FAKE_BENCH_JOB_COPY=str(jobs), FAKE_BENCH_REQUESTS="2")
    yield env, release, model, peer
    peer.stop()
    release.stop()


@pytest.fixture
def next_workers():
    yield from started_workers(NEXT_BINARY)


def start_with_model(controller, next_workers, env, model, peer):
    """A registered worker with the model staged in its primary hub."""
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = next_workers(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")
    ctl.act(command("cmd:stage_resources", "s-1",
                    stage_payload(model, model.plan((peer.url, "g1")), "op-stage")))
    staged = response(ctl, "s-1", timeout=120)
    assert "error" not in staged, staged
    return ctl, w


def bench_request(recipe_id, model, engine, runs, gpus, fixed_args=None):
    r = {"runs": [dict(benchmarkId=BENCHMARK_ID, **run) for run in runs], "recipeId": recipe_id,
         "engine": engine, "model": model.ref(), "gpuIds": gpus, "maxParallelRequests": 2}
    if fixed_args:
        r["fixedArgs"] = fixed_args
    return r


def health_check():
    return json.dumps({"path": "/health", "port_source": "runtime"})


def docker_engine(image):
    # The stream engine reads its port from $ENGINE_PORT and serves the model it is told.
    return {"name": "fake", "dockerImage": image, "healthCheck": health_check(),
            "argsMap": json.dumps({"port": {"flag": "env:ENGINE_PORT", "source": "runtime.port"},
                                   "model": {"flag": "--model", "source": "model.hfRepo"}})}


def process_engine():
    return {"name": "fake", "dockerImage": PROCESS_IMAGE, "healthCheck": health_check(),
            "argsMap": json.dumps({"port": {"flag": "--port", "source": "runtime.port"}})}


def progress(ctl):
    return [m["payload"] for m in ctl.messages() if m["type"] == "worker:benchmark_progress"]


def completions(ctl):
    return [m["payload"] for m in ctl.messages() if m["type"] == "worker:benchmark_complete"]


def wait_completions(ctl, n, timeout=120):
    return ctl.wait(lambda evs: completions(ctl) if len(completions(ctl)) >= n else None,
                    timeout, f"{n} benchmark completions")


def phase_changes(ctl):
    """(resultId, phase) of the progress messages, a repeat of the one before left out."""
    out = []
    for p in progress(ctl):
        step = (p["resultId"], p["phase"])
        if not out or out[-1] != step:
            out.append(step)
    return out


def docker_names(prefix):
    r = subprocess.run(["docker", "ps", "-a", "--format", "{{.Names}}"], capture_output=True,
                       text=True, timeout=60)
    return [n for n in r.stdout.split() if n.startswith(prefix)]


def paced(value_ms, expected_ms):
    """A time the fake engine paces is never shorter than the pace. A loaded machine adds to it
    without bound, so no upper limit is asserted."""
    return value_ms >= 0.95 * expected_ms


@pytest.fixture
def recipe_id():
    """A recipe id of this test's own; the engines launched under it are removed at the end (the
    Docker daemon is shared)."""
    rid = 100000 + uuid.uuid4().int % 800000000
    yield rid
    left = docker_names(f"bench-infer-{rid}-")
    if left:
        subprocess.run(["docker", "rm", "-f", *left], capture_output=True, timeout=120)


def test_three_load_runs_on_one_docker_engine(sandbox, bench_env, controller, next_workers,
                                              recipe_id):
    env, release, model, peer = bench_env
    if subprocess.run(["docker", "version"], capture_output=True, timeout=60).returncode != 0:
        pytest.fail("dockerd is not running (scripts/test-services start)")
    image = stream_engine_image(FAKE_ENGINE)
    corpus_dir = pathlib.Path(env["ZORV_BENCH_CORPUS_DIR"])
    specs = {p: release.publish_corpus(p, corpus_text(p)) for p in ("chat", "code", "long")}
    # "code" is on disk already; "long" is on disk with other content and must be replaced.
    for profile, text in (("code", corpus_text("code")), ("long", "stale\n")):
        local = corpus_dir / specs[profile]["sha256"][:16] / f"{profile}.jsonl"
        local.parent.mkdir(parents=True)
        local.write_text(text)

    ctl, w = start_with_model(controller, next_workers, env, model, peer)
    runs = [{"resultId": 7, "loadProfile": "chat", "corpus": specs["chat"]},
            {"resultId": 8, "loadProfile": "code", "corpus": specs["code"]},
            {"resultId": 9, "loadProfile": "long", "corpus": specs["long"]}]
    ctl.act(command("cmd:run_benchmark", "b-1",
                    bench_request(recipe_id, model, docker_engine(image), runs, [],
                                  fixed_args=ENGINE_ARGS)))
    assert response(ctl, "b-1")["data"] == {"started": True}
    done = wait_completions(ctl, 3, timeout=180)
    ctl.wait(lambda evs: progress(ctl)[-1]["phase"] == "cleanup", 30, "the cleanup phase")

    assert [c["resultId"] for c in done] == [7, 8, 9]
    for c in done:
        assert c["status"] == "success", c
        assert c["benchmarkId"] == BENCHMARK_ID and c["envWarnings"] == []
        measured = {k: c[k] for k in ("ttftP50Ms", "itlP50Ms", "e2eP50Ms", "tokensPerSecSingle")}
        # The engine's defaults pace nothing and send 16 tokens: these bounds show that the
        # fixed arguments reached it. Intervals are not bounded: tokens held back by a loaded
        # machine arrive together, at intervals near zero.
        assert paced(c["ttftP50Ms"], 200), measured
        assert paced(c["e2eP50Ms"], E2E_MS), measured
        assert paced(64000 / c["tokensPerSecSingle"], E2E_MS), measured
        assert 0 <= c["itlP50Ms"] <= c["e2eP50Ms"], measured
    assert [c["loadProfile"] for c in done] == ["chat", "code", "long"]

    # One engine; its address in the progress and in every job file.
    engines = {json.dumps(p["engine"]) for p in progress(ctl) if "engine" in p}
    assert len(engines) == 1, engines
    engine = json.loads(engines.pop())
    jobs = sorted(pathlib.Path(env["FAKE_BENCH_JOB_COPY"]).iterdir())
    assert [j.name.split("-")[2] for j in jobs] == ["7", "8", "9"]
    for job, profile in zip(jobs, ("chat", "code", "long")):
        data = json.loads(job.read_text())
        # No PCIe members: the probe is off; no clock: no GPU was asked for.
        assert list(data) == ["baseUrl", "model", "profile", "objective", "pruning",
                              "maxParallel", "gpuIds", "cpuPhysicalCores", "corpusDir"]
        assert data["baseUrl"].endswith(f":{engine['apiPort']}")
        assert data["profile"] == profile and data["maxParallel"] == 2 and data["gpuIds"] == []
        assert data["corpusDir"] == str(corpus_dir / specs[profile]["sha256"][:16])
        assert "\n" not in job.read_text()

    # Each phase change is reported; the settle under the run before.
    assert phase_changes(ctl) == [
        (7, "launching"), (7, "single"), (7, "multi"), (7, "settling"),
        (8, "single"), (8, "multi"), (8, "settling"),
        (9, "single"), (9, "multi"), (9, "cleanup")]
    points = {(p["resultId"], p["phase"], p["concurrency"]) for p in progress(ctl)
              if p["concurrency"] is not None}
    assert points == {(r, ph, c) for r in (7, 8, 9) for ph, c in (("single", 1), ("multi", 2))}

    # The corpora: "code" was never fetched, "long" was fetched again and replaced.
    fetched = [p for p in release.requested() if "/corpus/" in p]
    assert fetched == ["/releases/corpus/chat.jsonl", "/releases/corpus/long.jsonl"]
    for profile in ("chat", "code", "long"):
        on_disk = corpus_dir / specs[profile]["sha256"][:16] / f"{profile}.jsonl"
        assert on_disk.read_text() == corpus_text(profile)

    # The engine is gone, and so are the job files and the verified copies.
    ctl.wait(lambda evs: not docker_names(f"bench-infer-{recipe_id}-{BENCHMARK_ID}-"), 60,
             "the engine removed")
    ctl.wait(lambda evs: not list(pathlib.Path(env["ZORV_RUNTIME_DIR"]).glob("bench-job-*"))
             and not list(pathlib.Path(env["ZORV_BENCH_EXEC_DIR"]).iterdir()), 10,
             "the run's files removed")
    stop_cleanly(w)


@pytest.fixture
def scripted(sandbox, bench_env):
    """Scripted harness runs against host-process engines (the fake engine on the host)."""
    env, release, model, peer = bench_env
    script = sandbox.path / "bench-script"
    env = dict(env, FAKE_BENCH_SCRIPT=str(script), ZORV_ENGINE_RUNTIME="process",
               ZORV_ENGINE_IMAGE_DIGEST=PROCESS_IMAGE,
               ZORV_PROCESS_ENGINE_COMMAND=f"{FAKE_ENGINE} --host 127.0.0.1")
    return env, release, model, peer, script


def engine_groups(ctl):
    """The process groups of the engines the progress named (process-<pgid>)."""
    return {int(p["engine"]["dockerContainerId"].removeprefix("process-"))
            for p in progress(ctl) if "engine" in p}


def live_members(pgid):
    """Processes of a group that have not ended (a zombie has)."""
    out = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            out.append(int(stat.parent.name))
    return out


def test_corpus_over_its_size_fails_the_run_before_any_engine(sandbox, scripted, controller,
                                                              next_workers):
    env, release, model, peer, script = scripted
    spec = release.publish_corpus("chat", corpus_text("chat"))
    short = dict(spec, size=spec["size"] - 1)
    ctl, w = start_with_model(controller, next_workers, env, model, peer)
    ctl.act(command("cmd:run_benchmark", "b-1",
                    bench_request(1, model, process_engine(),
                                  [{"resultId": 7, "loadProfile": "chat", "corpus": short}], [0])))
    assert response(ctl, "b-1")["data"] == {"started": True}
    [done] = wait_completions(ctl, 1)
    url = f"{release.url}/corpus/chat.jsonl"
    assert done["status"] == "failed" and done["failureKind"] == "infrastructure", done
    assert done["error"] == (f"corpus staging: download {url}: body announces {spec['size']} "
                             f"bytes, cap is {spec['size'] - 1}")
    # Nothing to run: no engine, no clean-up, and nothing published under the corpus folder.
    assert all("engine" not in p and p["phase"] != "cleanup" for p in progress(ctl))
    assert not list(pathlib.Path(env["ZORV_BENCH_CORPUS_DIR"]).rglob("*.jsonl*"))
    stop_cleanly(w)


def test_harness_signed_for_an_older_build_is_refused(sandbox, scripted, controller,
                                                      next_workers):
    env, release, model, peer, script = scripted
    release.publish_harness(OLDER_BUILD)
    script.write_text("result ok\n")
    ctl, w = start_with_model(controller, next_workers, env, model, peer)
    ctl.act(command("cmd:run_benchmark", "b-1",
                    bench_request(1, model, process_engine(),
                                  [{"resultId": 7, "loadProfile": "chat"}], [0])))
    assert response(ctl, "b-1")["data"] == {"started": True}
    [done] = wait_completions(ctl, 1)
    assert done["status"] == "failed" and done["failureKind"] == "infrastructure", done
    assert done["error"].startswith(
        f"downgrade refused: the controller serves gpu-zorvane-bench build {OLDER_BUILD}, older "
        f"than this worker (build {NEXT_BUILD_ID}) — "), done
    # The harness never ran.
    assert not list(pathlib.Path(env["FAKE_BENCH_JOB_COPY"]).iterdir())
    assert not list(pathlib.Path(env["ZORV_BENCH_EXEC_DIR"]).glob("gpu-zorvane-bench*"))
    stop_cleanly(w)


def test_flooded_stderr_and_output_that_is_not_utf8_end_with_the_tail(
        sandbox, scripted, controller, next_workers):
    env, release, model, peer, script = scripted
    script.write_text("phase warmup\nstdout {\"event\":\"phase\",\"phase\":\"\\xff\\xfe\"}\n"
                      "stdout \\xc3\\x28 not text\nstderr-flood 1048576\nexit 3\n")
    ctl, w = start_with_model(controller, next_workers, env, model, peer)
    ctl.act(command("cmd:run_benchmark", "b-1",
                    bench_request(1, model, process_engine(),
                                  [{"resultId": 7, "loadProfile": "chat"}], [0])))
    assert response(ctl, "b-1")["data"] == {"started": True}
    [done] = wait_completions(ctl, 1, timeout=60)
    prefix = "bench harness failed\n--- bench stderr ---\n"
    assert done["status"] == "failed" and done["error"].startswith(prefix), done["error"][:300]
    tail = done["error"][len(prefix):]
    # The last 4,096 bytes of the megabyte (all ASCII), its final line included.
    assert len(tail.encode()) == 4096 and tail.endswith("END 1048576\n"), tail[-200:]
    ctl.wait(lambda evs: progress(ctl)[-1]["phase"] == "cleanup", 30, "the cleanup phase")
    stop_cleanly(w)


def test_cancelled_run_takes_its_group_and_the_gpu_is_busy_meanwhile(
        sandbox, scripted, controller, next_workers):
    env, release, model, peer, script = scripted
    pidfile = sandbox.path / "grandchild.pid"
    script.write_text(f"phase warmup\ngrandchild {pidfile}\nhang\n")
    ctl, w = start_with_model(controller, next_workers, env, model, peer)
    ctl.act(command("cmd:run_benchmark", "b-1",
                    bench_request(1, model, process_engine(),
                                  [{"resultId": 7, "loadProfile": "chat"}], [0])))
    assert response(ctl, "b-1")["data"] == {"started": True}
    ctl.wait(lambda evs: pidfile.exists() and pidfile.read_text().endswith("\n"), 60,
             "the harness's grandchild")
    grandchild = int(pidfile.read_text())
    group = int(pathlib.Path(f"/proc/{grandchild}/stat").read_text().rsplit(")", 1)[1].split()[2])
    assert len(live_members(group)) == 2  # the harness and its grandchild
    try:
        # GPU 0 is the running request's.
        ctl.act(command("cmd:run_benchmark", "b-2",
                        bench_request(2, model, process_engine(),
                                      [{"resultId": 20, "loadProfile": "chat"}], [0, 1])))
        assert response(ctl, "b-2")["data"] == {"started": False, "reason": "gpu_busy"}

        ctl.act(command("cmd:cancel_benchmark", "c-1",
                        {"benchmarkId": BENCHMARK_ID, "resultId": 7}))
        assert response(ctl, "c-1")["data"] == {"cancelled": True}
        [done] = wait_completions(ctl, 1, timeout=30)
        assert done["status"] == "failed" and done["failureKind"] == "cancelled", done
        assert done["error"] == "Benchmark cancelled"
        ctl.wait(lambda evs: not live_members(group), 10, "the harness's group gone")
        ctl.wait(lambda evs: progress(ctl)[-1]["phase"] == "cleanup", 30, "the cleanup phase")
        [engine] = engine_groups(ctl)
        ctl.wait(lambda evs: not live_members(engine), 40, "the engine stopped")

        # The claim goes with the request, just after its engine: the same GPU is free again.
        script.write_text("result ok\n")
        deadline = time.monotonic() + 10
        for attempt in range(1000):
            ctl.act(command("cmd:run_benchmark", f"b-3-{attempt}",
                            bench_request(3, model, process_engine(),
                                          [{"resultId": 21, "loadProfile": "chat"}], [0])))
            answer = response(ctl, f"b-3-{attempt}")["data"]
            if answer == {"started": True} or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert answer == {"started": True}
        second = wait_completions(ctl, 2)[-1]
        assert second["resultId"] == 21 and second["status"] == "success", second
    finally:
        for pid in [grandchild] + live_members(group):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    stop_cleanly(w)
