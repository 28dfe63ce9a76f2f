"""Companion applications through the real binary and the test controller: a launch with every
field as `docker inspect` sees it, a second launch under the same name, the data purge with a
data root reached through a link, and the refusals made before Docker is asked."""
import json
import os
import uuid

from test_hostapps import ask, docker, free_port, hostapp_env, images, session  # noqa: F401
from test_session import controller, worker_env  # noqa: F401


def write_app_manifest(sandbox, data_root):
    path = sandbox.path / "etc" / "manifest.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"image": "", "dataRoot": str(data_root)}))
    assert str(path) == sandbox.env["ZORV_MANIFEST_PATH"]


def test_launch_with_every_field_and_purge(sandbox, session, images):
    ctl, _, _ = session
    data = sandbox.path / "data"
    data.mkdir()
    # The manifest reaches the data root through a link.
    (sandbox.path / "data-link").symlink_to(data)
    write_app_manifest(sandbox, sandbox.path / "data-link")
    suffix = uuid.uuid4().hex[:8]
    name, network = "zorv-app-e2e-" + suffix, "zorv-app-e2e-net-" + suffix
    host_port = free_port()
    payload = {"name": name, "image": images["healthy"], "hostPort": host_port,
               "containerPort": 8080, "network": network, "networkAlias": "web",
               "dataSubdir": "apps/web", "containerDataPath": "/data",
               "env": {"B": "2", "A": "1"}, "extraHosts": ["gw.e2e:10.9.8.7"],
               "restartPolicy": "on-failure"}
    try:
        r = ask(ctl, "cmd:app_launch", "l-1", payload)
        assert r["success"] is True, r
        c = json.loads(docker("inspect", name).stdout)[0]
        assert c["Id"] == r["data"]["containerId"]
        assert c["Config"]["Env"][:2] == ["A=1", "B=2"]
        assert c["Config"]["ExposedPorts"] == {"8080/tcp": {}}
        host = c["HostConfig"]
        assert host["PortBindings"] == {"8080/tcp": [{"HostIp": "0.0.0.0",
                                                      "HostPort": str(host_port)}]}
        folder = (data / "apps" / "web").resolve()
        assert host["Binds"] == [f"{folder}:/data"]
        assert os.stat(folder).st_mode & 0o7777 == 0o700
        assert host["RestartPolicy"]["Name"] == "on-failure"
        assert host["LogConfig"] == {"Type": "json-file",
                                     "Config": {"max-file": "3", "max-size": "10m"}}
        assert host["ExtraHosts"] == ["gw.e2e:10.9.8.7"]
        assert "web" in c["NetworkSettings"]["Networks"][network]["Aliases"]

        again = ask(ctl, "cmd:app_launch", "l-2", payload)
        assert again["success"] is False and again["error"].startswith("create_container: ")
        assert json.loads(docker("inspect", name).stdout)[0]["State"]["Running"] is True
    finally:
        docker("rm", "-f", name, check=False)
        docker("network", "rm", network, check=False)

    # A subdir that links to the apps root, under a data root reached through a link.
    (data / "apps" / "other").mkdir()
    (data / "apps" / "other" / "keep").write_text("keep")
    (data / "apps" / "all").symlink_to(data / "apps")
    r = ask(ctl, "cmd:app_purge_data", "p-1", {"dataSubdir": "apps/all"})
    assert (r["success"], r["error"]) == (False, "refusing to purge the whole apps data root")
    assert (data / "apps" / "other" / "keep").read_text() == "keep"
    r = ask(ctl, "cmd:app_purge_data", "p-2", {"dataSubdir": "apps/web"})
    assert r["data"] == {"ok": True, "removed": True}
    assert not (data / "apps" / "web").exists()
    r = ask(ctl, "cmd:app_purge_data", "p-3", {"dataSubdir": "apps/web"})
    assert r["data"] == {"ok": True, "removed": False}


def test_refusals_and_preflight(sandbox, session):
    ctl, _, _ = session
    write_app_manifest(sandbox, sandbox.path / "data")
    r = ask(ctl, "cmd:app_pull", "r-1", {"image": "   "})
    assert (r["success"], r["error"]) == (False, "bad payload: image is required")
    r = ask(ctl, "cmd:app_network_remove", "r-2", {"network": "bridge"})
    assert r["error"] == ('bad payload: refusing to launch "bridge": a companion app container '
                          'must be named zorv-app-<slug>')
    r = ask(ctl, "cmd:app_network_remove", "r-3", {"network": "zorv-app-none-" + uuid.uuid4().hex})
    assert r["data"] == {"removed": False}

    release = open("/proc/sys/kernel/osrelease").read().strip()
    major, minor = (int(x) for x in release.split("-")[0].split(".")[:2])
    r = ask(ctl, "cmd:app_preflight", "f-1", [
        "apps/x", 0, 0, 0, "proxy-without-scheme", f"{major}.{minor + 1}", "it breaks"])
    assert r["success"] is True, r
    checks = {c["id"]: c for c in r["data"]["checks"]}
    assert [c["id"] for c in r["data"]["checks"]] == [
        "docker", "disk", "port", "memory", "proxy", "kernel"]
    assert checks["docker"] == {"id": "docker", "verdict": "pass",
                                "detail": "the Docker daemon answers", "fix": ""}
    assert checks["proxy"]["verdict"] == "unknown"
    assert checks["kernel"]["detail"] == (
        f"Linux {major}.{minor} is below the {major}.{minor + 1} this install refuses")
    r = ask(ctl, "cmd:app_preflight", "f-2", {"dataSubdir": "apps"})
    assert (r["success"], r["error"]) == (False, "bad payload: missing field `hostPort`")


def test_network_removal_never_reaches_another_network(sandbox, session):
    """The daemon redirects a path it cleans to another object: a name that would make it do so
    is refused before Docker is asked, and a redirect is never taken for a removal."""
    ctl, _, _ = session
    suffix = uuid.uuid4().hex[:12]
    victim, app = "zorv-e2e-victim-" + suffix, "zorv-app-e2e-kept-" + suffix
    for name in (victim, app):
        docker("network", "create", name)
    try:
        name = "/zorv-app-x/../" + victim
        r = ask(ctl, "cmd:app_network_remove", "n-1", {"network": name})
        assert r["error"] == (f'bad payload: refusing to launch "{name}": a companion app '
                              'container must be named zorv-app-<slug>')
        r = ask(ctl, "cmd:app_network_remove", "n-2", {"network": "/" + app})
        assert r["data"] == {"removed": False}
        for name in (victim, app):
            docker("network", "inspect", name)
    finally:
        for name in (victim, app):
            docker("network", "rm", name, check=False)
