"""Host folders and the node's own application container through the real binary: the test
controller browses and creates host folders, changes the manifest and (re)creates the app
container on the test services' dockerd with the docker command line, which a wrapper on PATH
records; the command line installs manifests and applies them."""
import hashlib
import json
import os
import pathlib
import shutil
import stat
import subprocess
import tarfile
import threading
import time
import uuid

import pytest

from conftest import run
from test_session import (ack, await_register, command, controller, stop_cleanly,  # noqa: F401
                          worker_env)

TEXT = "worker:command_response"
BROWSE_FIRST = "Browse to a specific subdirectory before selecting a cache folder."

# What each test image's container does, run by busybox's shell.
SCRIPTS = {
    # The shell stays the container's first process and ends on SIGTERM: a first process
    # without a handler ignores it, and every `docker stop` of a replacement would wait out
    # its 10 s grace.
    "healthy": "mkdir -p /www && echo ok > /www/health; trap 'exit 0' TERM; "
               "/bin/busybox httpd -f -p ${ZORV_PORT:-8080} -h /www & wait",
    "exits": "echo starting; echo '[controller] FATAL: no database here'; exit 3",
    "503": "while true; do printf 'HTTP/1.0 503 Service Unavailable\\r\\n\\r\\n' | "
           "/bin/busybox nc -l -p 8080; done",
}


def docker(*args, check=True):
    r = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=120)
    if check:
        assert r.returncode == 0, (args, r.stderr)
    return r


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """The three test images, imported offline from a static busybox; named by their script."""
    if shutil.which("docker") is None or docker("version", check=False).returncode != 0:
        pytest.fail("dockerd is not running (scripts/test-services start)")
    rootfs = tmp_path_factory.mktemp("rootfs") / "rootfs.tar"
    with tarfile.open(rootfs, "w") as t:
        t.add("/bin/busybox", arcname="bin/busybox")
    out = {}
    for kind, script in SCRIPTS.items():
        tag = "zorv-e2e-hostapp:" + kind + "-" + hashlib.sha256(script.encode()).hexdigest()[:12]
        if docker("image", "inspect", tag, check=False).returncode != 0:
            entrypoint = json.dumps(["/bin/busybox", "sh", "-c", script])
            docker("import", "-c", "ENTRYPOINT " + entrypoint, str(rootfs), tag)
        out[kind] = tag
    return out


@pytest.fixture
def app_name():
    name = "zorv-e2e-app-" + uuid.uuid4().hex[:8]
    yield name
    docker("rm", "-f", name, name + "-old", name + "-failed", check=False)


class DockerRecorder:
    """A `docker` first on PATH that writes each argument list as a JSON line, then runs the real
    client."""

    def __init__(self, d: pathlib.Path):
        d.mkdir(parents=True, exist_ok=True)
        self.log = d / "docker-args.jsonl"
        real = shutil.which("docker")
        wrapper = d / "docker"
        wrapper.write_text(f"""#!/usr/bin/python3
import json, os, sys
with open({str(self.log)!r}, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
os.execv({real!r}, [{real!r}] + sys.argv[1:])
""")
        wrapper.chmod(0o755)
        self.dir = d

    def path(self, env):
        return f"{self.dir}:{env.get('PATH', '/usr/bin:/bin')}"

    def runs(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


@pytest.fixture
def hostapp_env(sandbox, worker_env):
    recorder = DockerRecorder(sandbox.path / "bin")
    env = dict(worker_env, ZORV_RUNTIME_DIR=str(sandbox.path / "run"))
    env["PATH"] = recorder.path(env)
    return env, recorder


def manifest_path(sandbox):
    return pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])


def write_manifest(sandbox, **fields):
    data = {"image": "", "dataRoot": str(sandbox.path / "data"), "mode": "app",
            "networkMode": "bridge", "gpus": "none", "restartPolicy": "no",
            "cacheDisks": [{"hostPath": str(sandbox.path / "cache")}]}
    data.update(fields)
    (sandbox.path / "cache").mkdir(exist_ok=True)
    path = manifest_path(sandbox)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data))


def responses(ctl):
    return {m["payload"].get("requestId"): m["payload"] for m in ctl.messages()
            if m["type"] == TEXT}


def ask(ctl, name, request_id, payload=None, timeout=120):
    ctl.act(command(name, request_id, payload))
    ctl.wait(lambda evs: request_id in responses(ctl), timeout, f"response {request_id}")
    return responses(ctl)[request_id]


def status_of(name):
    r = docker("inspect", "-f", "{{.State.Status}} {{.Config.Image}}", name, check=False)
    return r.stdout.strip() if r.returncode == 0 else "absent"


from conftest import free_port  # noqa: E402,F401  (also imported from here by other files)


@pytest.fixture
def session(sandbox, controller, start_worker, hostapp_env):
    """A worker registered with the test controller; gives (controller, worker, recorder)."""
    env, recorder = hostapp_env
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(env, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")
    yield ctl, w, recorder
    stop_cleanly(w)


# ---- host folders ----

def test_browse_and_mkdir(sandbox, session):
    ctl, _, _ = session
    root = ask(ctl, "cmd:host_browse", "b-root", {"path": "/"})
    assert root["success"] is True
    data = root["data"]
    assert (data["path"], data["exists"], data["parent"]) == ("/", True, None)
    assert (data["verdict"], data["reason"]) == ("traversable", BROWSE_FIRST)
    listed = {d["name"]: d for d in data["dirs"]}
    assert "etc" not in listed and "proc" not in listed and "usr" not in listed
    assert all(listed[n]["verdict"] == "traversable" for n in ("root", "home", "var"))

    var = ask(ctl, "cmd:host_browse", "b-var", {"path": "/var"})["data"]
    names = [d["name"] for d in var["dirs"]]
    assert "lib" in names and "run" not in names
    assert next(d for d in var["dirs"] if d["name"] == "lib")["verdict"] == "selectable"

    ssh = ask(ctl, "cmd:host_browse", "b-ssh", {"path": "/etc/ssh"})
    assert ssh["success"] is True
    assert ssh["data"] == {
        "error": '"/etc/ssh" is at or under the system directory /etc',
        "scope": {"root": "/", "reason": "Sensitive system trees are excluded by the fixed node "
                                         "policy."}}

    missing = sandbox.path / "nothing" / "here"
    gone = ask(ctl, "cmd:host_browse", "b-missing", {"path": str(missing)})["data"]
    assert gone["exists"] is False and gone["dirs"] == []
    assert gone["parent"] == str((sandbox.path / "nothing").resolve())
    assert gone["verdict"] == "selectable"

    etc_x_existed = os.path.exists("/etc/x")
    refused = {"/": BROWSE_FIRST, "/etc/x": '"/etc/x" is at or under the system directory /etc',
               "": "bad payload: path is required"}
    for i, (path, error) in enumerate(refused.items()):
        r = ask(ctl, "cmd:host_mkdir", f"m-{i}", {"path": path})
        assert (r["success"], r["error"]) == (False, error), path
    assert os.path.exists("/etc/x") == etc_x_existed
    nested = sandbox.path / "models" / "new" / "deeper"
    made = ask(ctl, "cmd:host_mkdir", "m-new", {"path": str(nested)})
    assert made["success"] is True
    assert made["data"] == {"ok": True, "path": str(nested.resolve()), "exists": True}
    assert nested.is_dir()


def test_a_path_longer_than_the_system_allows_is_refused_at_once(sandbox, session):
    """A hundred 400 KB paths cost nothing: each is refused before the disk is asked, and host
    status is answered while they arrive."""
    ctl, w, _ = session
    long_path = "/" + "a/" * 200000
    refused = ('bad payload: path "' + long_path[:64] + '\u2026" is 400001 bytes long; the system '
               'allows at most 4095')
    started = time.monotonic()
    for i in range(100):
        ctl.act(command("cmd:host_browse", f"long-{i}", {"path": long_path}))
    ctl.act(command("cmd:host_mkdir", "long-mkdir", {"path": long_path}))
    status = ask(ctl, "cmd:host_status", "hs-amid", timeout=30)
    assert status["success"] is True
    ctl.wait(lambda evs: all(f"long-{i}" in responses(ctl) for i in range(100)) and
             "long-mkdir" in responses(ctl), 30, "every long-path answer")
    # Generous for a sanitized build on a loaded machine: a walk per prefix took minutes.
    assert time.monotonic() - started < 30
    got = responses(ctl)
    for i in range(100):
        assert got[f"long-{i}"]["success"] is True
        assert got[f"long-{i}"]["data"]["error"] == refused
    assert (got["long-mkdir"]["success"], got["long-mkdir"]["error"]) == (False, refused)
    # The refusal's log line names the path, cut.
    line = json.loads(w.wait_for('"long-mkdir"'))
    assert line["fields"]["error"] == refused


def path_of_length(base, length):
    """`base` followed by components of at most 200 bytes until the whole is `length` bytes."""
    out = base
    while len(out) < length:
        room = length - len(out)
        part = room - 1 if room <= 201 else min(200, room - 2)
        out += "/" + "d" * part
    return out


def test_mkdir_through_a_link_to_a_deep_folder_answers_what_it_did(sandbox, session):
    """A request within the system's path bound whose link leads past it is refused before a
    folder is made; one that still fits is made and verified."""
    ctl, _, _ = session
    base = str(sandbox.path.resolve())
    cases = [  # (name, the linked folder's path, where the request leads)
        ("a 3,900-byte request to 6,874 bytes", 3000, 6874),
        ("one byte past the bound", 3000, 4096),
        ("the longest the system names", 3000, 4095),
    ]
    for i, (name, deep_len, resolved_len) in enumerate(cases):
        deep = path_of_length(f"{base}/deep-{i}", deep_len)
        os.makedirs(deep)
        link = f"{base}/l{i}"
        os.symlink(deep, link)
        resolved = path_of_length(deep, resolved_len)
        request = link + resolved[len(deep):]
        assert len(request) < 4096, name
        r = ask(ctl, "cmd:host_mkdir", f"deep-{i}", {"path": request})
        if resolved_len < 4096:
            assert r["success"] is True, (name, r.get("error", "")[:200])
            assert r["data"] == {"ok": True, "path": resolved, "exists": True}, name
            continue
        assert (r["success"], r["error"]) == (
            False, f"cannot create {request}: through its links it names a path of "
                   f"{resolved_len} bytes; the system allows at most 4095"), (name, r["error"][-200:])
        assert os.listdir(deep) == [], f"{name}: a level was made"


# ---- the app container ----

def test_host_apply_replaces_keeps_failures_and_frees_host_ports(sandbox, session, images,
                                                                 app_name):
    ctl, _, recorder = session
    docker("run", "-d", "--name", app_name, images["healthy"])
    write_manifest(sandbox, image=images["healthy"], containerName=app_name)

    # A healthy image replaces the running container; nothing is left aside.
    r = ask(ctl, "cmd:host_apply", "a-1")
    assert r["success"] is True, r
    assert r["data"]["ok"] is True
    assert r["data"]["note"].startswith("HTTP 200 on ") and r["data"]["note"].endswith(
        ":8080/health")
    assert r["data"]["container"] == {"exists": True, "running": True, "status": "running",
                                      "health": None, "image": images["healthy"]}
    assert status_of(app_name + "-old") == "absent"

    # An image that exits is kept stopped as -failed, its logs in the error; the old one runs on.
    write_manifest(sandbox, image=images["exits"], containerName=app_name)
    r = ask(ctl, "cmd:host_apply", "a-2")
    assert r["success"] is False
    error = r["error"]
    assert error.startswith("new container failed health check: container exited (status: "
                            "exited)\n[controller] FATAL: no database here\n"
                            f"the failed container is kept, stopped, as {app_name}-failed"), error
    assert "\n--- last lines of the container ---\nstarting\n" in error
    assert status_of(app_name) == "running " + images["healthy"]
    assert status_of(app_name + "-failed") == "exited " + images["exits"]
    assert status_of(app_name + "-old") == "absent"

    # With the host network the old container is stopped before the new one starts: both bind the
    # same host port, so the new one could not come up otherwise.
    port = str(free_port())
    docker("rm", "-f", app_name)
    docker("run", "-d", "--name", app_name, "--network", "host", "-e", f"ZORV_PORT={port}",
           images["healthy"])
    write_manifest(sandbox, image=images["healthy"], containerName=app_name, networkMode="host",
                   env={"ZORV_PORT": port})
    before = len(recorder.runs())
    r = ask(ctl, "cmd:host_apply", "a-3")
    assert r["success"] is True, r
    assert r["data"]["note"] == f"HTTP 200 on 127.0.0.1:{port}/health"
    runs = recorder.runs()[before:]
    assert runs.index(["stop", app_name + "-old"]) < runs.index(["start", app_name])
    create = next(a for a in runs if a[0] == "create")
    assert "-p" not in create and create[create.index("--network") + 1] == "host"
    assert status_of(app_name + "-old") == "absent"
    # The failed container of the earlier attempt is gone: each replacement clears leftovers.
    assert status_of(app_name + "-failed") == "absent"


def test_a_503_container_is_accepted_after_60s(sandbox, session, images, app_name):
    ctl, _, _ = session
    write_manifest(sandbox, image=images["503"], containerName=app_name)
    r = ask(ctl, "cmd:host_apply", "a-503", timeout=180)
    assert r["success"] is True, r
    note = r["data"]["note"]
    assert note.startswith("running but health probe inconclusive (HTTP 503 on "), note
    assert note.endswith(":8080/health); accepted as up"), note
    assert status_of(app_name) == "running " + images["503"]


def test_secrets_never_reach_a_command_line(sandbox, session, images, app_name):
    ctl, _, recorder = session
    secret = sandbox.path / "secrets" / "token"
    secret.parent.mkdir()
    secret.write_text("  tok-8f3a1c\n")
    docker("run", "-d", "--name", app_name, images["healthy"])
    write_manifest(sandbox, image=images["healthy"], containerName=app_name,
                   env={"PLAIN": "visible"},
                   secretsRef={"APP_TOKEN": str(secret),
                               "ZORV_CLAIM_CODE": str(sandbox.path / "secrets" / "claim")})
    r = ask(ctl, "cmd:host_apply", "s-1")
    assert r["success"] is True, r
    runs = recorder.runs()
    assert any(a[0] == "create" for a in runs)
    assert not any("tok-8f3a1c" in arg for a in runs for arg in a)
    env = json.loads(docker("inspect", "-f", "{{json .Config.Env}}", app_name).stdout)
    assert "APP_TOKEN=tok-8f3a1c" in env and "PLAIN=visible" in env
    assert not any(e.startswith("ZORV_CLAIM_CODE=") for e in env)  # its file is missing: skipped
    # The env file is gone; the start's record of the executable's digest stays.
    left = [p.name for p in (sandbox.path / "run").iterdir()]
    assert left in ([], ["worker-artifact.json"]), left

    # Any other missing secret fails, and the running container keeps its name.
    write_manifest(sandbox, image=images["healthy"], containerName=app_name,
                   secretsRef={"DB_PASSWORD": str(sandbox.path / "secrets" / "db")})
    r = ask(ctl, "cmd:host_apply", "s-2")
    assert r["success"] is False
    assert r["error"].startswith("cannot read secret files: "), r["error"]
    assert status_of(app_name) == "running " + images["healthy"]
    assert status_of(app_name + "-old") == "absent"


def test_an_interrupted_replacement_is_repaired_first(sandbox, session, images, app_name):
    ctl, _, _ = session
    # What a worker killed mid-replacement leaves: the good container set aside, none under the
    # name.
    docker("create", "--name", app_name + "-old", "--restart", "unless-stopped", images["healthy"])
    write_manifest(sandbox, image=images["exits"], containerName=app_name)
    r = ask(ctl, "cmd:host_apply", "c-1")
    assert r["success"] is False
    assert r["error"].startswith("new container failed health check: container exited"), r
    assert status_of(app_name) == "running " + images["healthy"]
    assert status_of(app_name + "-old") == "absent"
    assert status_of(app_name + "-failed") == "exited " + images["exits"]


# ---- the manifest, from the controller and from the command line at once ----

def test_host_manifest_and_install_manifest_at_once(sandbox, session, worker_binary, hostapp_env):
    ctl, _, _ = session
    env, _ = hostapp_env
    write_manifest(sandbox, image="", env={"OLD": "1"})
    rendered = sandbox.path / "rendered.json"
    rendered.write_text(json.dumps({"image": "", "dataRoot": str(sandbox.path / "data"),
                                    "env": {"FROM_CLI": "1"}}))
    result = {}

    def install():
        result["cli"] = run(worker_binary, ["install-manifest", "--from", str(rendered)], env)

    cli = threading.Thread(target=install)
    cli.start()
    r = ask(ctl, "cmd:host_manifest", "hm-1", {"patch": {"env": {"FROM_CONTROLLER": "1"}}})
    cli.join(60)
    assert r["success"] is True, r
    assert r["data"]["ok"] is True and "manifest" in r["data"]
    assert result["cli"].returncode == 0, result["cli"].stderr
    written = json.loads(manifest_path(sandbox).read_text())
    assert written["env"] == {"FROM_CLI": "1", "FROM_CONTROLLER": "1", "OLD": "1"}
    lock = pathlib.Path(str(manifest_path(sandbox)) + ".lock")
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600
    state = json.loads((manifest_path(sandbox).parent / "worker-state.json").read_text())
    assert state["localModelsPath"] == str(sandbox.path / "cache")


# ---- the command line ----

def test_install_manifest_merge_and_reset(sandbox, worker_binary):
    env = sandbox.env
    target = manifest_path(sandbox)
    rendered = sandbox.path / "rendered.json"
    rendered.write_text(json.dumps({
        "image": "example/app:2", "dataRoot": "/srv/app", "env": {"A": "new"},
        "cacheDisks": [{"hostPath": "/mnt/models"}]}))
    target.parent.mkdir(parents=True)
    target.write_text(json.dumps({
        "image": "example/app:1", "dataRoot": "/srv/old", "containerName": "mine",
        "env": {"A": "old", "B": "owned", "C": "kept"}, "ledBinary": "/opt/led",
        "cacheDisks": [{"hostPath": "/mnt/models"}, {"hostPath": "/mnt/extra"}]}))

    r = run(worker_binary, ["install-manifest", "--from", str(rendered), "--own-env", "B"], env)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    out = r.stdout.decode()
    assert out.count("\n") == 1 and out.endswith("}\n") and ": " not in out
    line = json.loads(out)
    assert list(line) == ["ok", "merged", "manifest"]
    assert line["merged"] is True and line["manifest"]["containerName"] == "mine"
    merged = json.loads(target.read_text())
    assert merged["env"] == {"A": "new", "C": "kept"}
    assert [d["hostPath"] for d in merged["cacheDisks"]] == ["/mnt/models", "/mnt/extra"]
    assert merged["ledBinary"] == "/opt/led" and merged["image"] == "example/app:2"

    r = run(worker_binary, ["install-manifest", "--reset", "--from", str(rendered)], env)
    assert r.returncode == 0, r.stderr
    line = json.loads(r.stdout)
    archive = pathlib.Path(line["archive"])
    assert archive.parent == target.parent
    assert archive.name.startswith("manifest.json.before-reset.")
    # The merged file holds all its keys; an owned one (containerName) is the rendered file's to
    # decide, and keys held as null (sharedOrigin) lose nothing.
    assert line["lost"] == ["cacheDisks[1] (/mnt/extra)", "env.C", "ledBinary"]
    assert r.stderr.decode() == (
        f"[worker] previous manifest archived at {archive}\n"
        "[worker] NOT carried over (recover them from the archive, then set them again from the "
        "UI): cacheDisks[1] (/mnt/extra), env.C, ledBinary\n")
    assert json.loads(archive.read_text())["containerName"] == "mine"
    assert json.loads(target.read_text())["containerName"] == "gpu-zorvane"

    # Another reset in the same second (here: in any of the next ones too, as if resets had run
    # then) keeps the archive there.
    second = int(archive.name.rsplit(".", 1)[1])
    for s in range(second + 1, second + 30):
        archive.with_name(f"manifest.json.before-reset.{s}").write_text("earlier reset\n")
    installed = target.read_text()
    r = run(worker_binary, ["install-manifest", "--reset", "--from", str(rendered)], env)
    assert r.returncode == 1 and r.stdout == b""
    err = r.stderr.decode()
    assert err.startswith("[worker] config: archive already exists: "
                          f"{target.parent}/manifest.json.before-reset."), err
    assert err.count("\n") == 1
    assert json.loads(archive.read_text())["containerName"] == "mine"
    assert target.read_text() == installed

    r = run(worker_binary, ["install-manifest", "--from"], env)
    assert (r.returncode, r.stderr.decode()) == (
        1, "[worker] config: install-manifest needs --from <rendered manifest>\n")


def test_apply_prints_one_line_or_refuses_a_worker_node(sandbox, worker_binary, hostapp_env,
                                                        images, app_name):
    env, _ = hostapp_env
    write_manifest(sandbox, image=" ")
    r = run(worker_binary, ["apply"], env)
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.decode() == ("[worker] config: manifest declares no app container \u2014 this "
                                 "is a worker node, nothing to apply\n")

    write_manifest(sandbox, image=images["healthy"], containerName=app_name)
    r = run(worker_binary, ["apply"], env, timeout=120)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert out.count("\n") == 1
    line = json.loads(out)
    assert line["ok"] is True and line["container"]["running"] is True
    assert status_of(app_name) == "running " + images["healthy"]
