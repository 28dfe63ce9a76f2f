"""`make install` and `make uninstall` into a staging directory: exactly the files the README's
"Install as a service" table lists, a unit that systemd accepts, and nothing left after uninstall.
The other make targets: `make help` and the README list them alike, and only those that run tests
install the test services."""
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ.get("ZORV_SOURCE_DIR") or pathlib.Path(__file__).parents[2])
PREFIX = "/usr/local"
UNIT = "lib/systemd/system/gpu-zorvane-worker.service"


def readme_install_files():
    text = (SOURCE / "README.md").read_text()
    section = text.split("\n## Install as a service\n", 1)[1].split("\n## ", 1)[0]
    return sorted(re.findall(r"^\| `\$PREFIX/([^`]+)` \|", section, re.M))


def make(target, dest, worker_binary):
    r = subprocess.run(["make", "-C", str(SOURCE), "--no-print-directory", target,
                        f"DESTDIR={dest}", f"PREFIX={PREFIX}", f"WORKER={worker_binary}"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


def files_under(root: pathlib.Path):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


def test_install_lays_out_the_readme_files_and_uninstall_removes_them(worker_binary, tmp_path):
    dest = tmp_path / "dest"
    listed = readme_install_files()
    assert len(listed) == 3, listed
    make("install", dest, worker_binary)
    root = dest / PREFIX.lstrip("/")
    assert files_under(dest) == sorted(str(pathlib.Path(PREFIX.lstrip("/")) / f) for f in listed)
    assert (root / "bin/gpu-zorvane-worker").stat().st_mode & 0o777 == 0o755
    unit = (root / UNIT).read_text()
    assert (root / UNIT).stat().st_mode & 0o777 == 0o644
    assert "@BINDIR@" not in unit
    assert f"ExecStart={PREFIX}/bin/gpu-zorvane-worker run\n" in unit
    # The hand-over's next generation notifies systemd from a process that is not yet the main one.
    assert "NotifyAccess=all\n" in unit
    make("uninstall", dest, worker_binary)
    assert files_under(dest) == []


def test_the_installed_unit_passes_systemd_analyze_verify(worker_binary, tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed here")
    dest = tmp_path / "dest"
    make("install", dest, worker_binary)
    root = dest / PREFIX.lstrip("/")
    # verify checks that ExecStart names an executable: point it at the staged copy.
    unit = tmp_path / "gpu-zorvane-worker.service"
    unit.write_text((root / UNIT).read_text().replace(f"{PREFIX}/bin/", f"{root}/bin/"))
    r = subprocess.run([analyze, "verify", "--man=no", str(unit)], capture_output=True, text=True,
                       timeout=60)
    # It reports a key it does not understand on standard error and still exits 0.
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


# systemd's reading of the unit: what each setting it rates comes to. ProtectClock and
# ProtectKernelModules stay off: the first closes /dev/nvidia* and /dev/i2c-* behind a device
# allow-list, the second stops nvidia-modprobe loading nvidia-uvm.
HARDENING = {
    "ProtectKernelLogs": True,
    "ProtectHostname": True,
    "LockPersonality": True,
    "RestrictRealtime": True,
    "SystemCallArchitectures": True,
    "ProtectClock": False,
    "ProtectKernelModules": False,
}


def test_the_installed_unit_keeps_the_node_id_and_file_handles_and_is_hardened(worker_binary,
                                                                               tmp_path):
    dest = tmp_path / "dest"
    make("install", dest, worker_binary)
    root = dest / PREFIX.lstrip("/")
    text = (root / UNIT).read_text()
    service = text.split("\n[Service]\n", 1)[1].split("\n[", 1)[0]
    settings = [line for line in service.splitlines() if line and not line.startswith("#")]
    # Without HOME the node-id file would sit in /tmp, emptied at boot.
    assert "Environment=HOME=/root" in settings
    assert "LimitNOFILE=1048576" in settings
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed here")
    unit = tmp_path / "gpu-zorvane-worker.service"
    unit.write_text(text.replace(f"{PREFIX}/bin/", f"{root}/bin/"))
    r = subprocess.run([analyze, "security", "--offline=true", "--json=short", "--no-pager",
                        str(unit)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    rated = {entry["json_field"]: entry["set"] for entry in json.loads(r.stdout)}
    assert {name: rated.get(name) for name in HARDENING} == HARDENING


def test_the_installed_unit_starts_after_the_network_and_the_clock_sync(worker_binary, tmp_path):
    dest = tmp_path / "dest"
    make("install", dest, worker_binary)
    text = (dest / PREFIX.lstrip("/") / UNIT).read_text()
    section = text.split("[Unit]\n", 1)[1].split("\n[", 1)[0]
    deps = {}
    for line in section.splitlines():
        if line and not line.startswith("#") and "=" in line:
            key, value = line.split("=", 1)
            deps.setdefault(key, []).extend(value.split())
    assert {"network-online.target", "time-sync.target"} <= set(deps.get("After", []))
    assert "network-online.target" in deps.get("Wants", [])
    # time-sync.target is passive: the service that synchronises the clock pulls it in; a unit
    # that needs the clock is only ordered after it.
    pulled = [u for key in ("Wants", "Requires", "Requisite", "BindsTo") for u in deps.get(key, [])]
    assert "time-sync.target" not in pulled


def make_output(*args):
    r = subprocess.run(["make", "-C", str(SOURCE), "--no-print-directory", *args],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_make_help_lists_every_target_once_as_the_readme_does():
    makefile = (SOURCE / "Makefile").read_text()
    phony = re.search(r"^\.PHONY:((?:.*\\\n)*.*)$", makefile, re.M).group(1)
    targets = sorted(t for t in phony.replace("\\\n", " ").split() if not t.startswith("$"))
    listing = make_output("help")
    named = [line.split()[0] for line in listing.splitlines()]
    assert sorted(named) == targets
    # One line each, and each says something.
    assert all(len(line.split(None, 1)) == 2 for line in listing.splitlines()), listing
    readme = (SOURCE / "README.md").read_text()
    block = readme.split("as `make help` lists them:\n\n", 1)[1].split("\n\n", 1)[0]
    assert [line[4:] for line in block.splitlines()] == listing.splitlines()


# What each make target installs, read from a dry run: a GPU node runs `make`, `make build` or
# `make run` and must not get the test services.
TEST_SERVICES = {"nfs-ganesha", "nginx-light", "docker-registry", "wrk"}
INSTALLS_TEST_SERVICES = [
    ("all", False), ("deps", False), ("build", False), ("run", False),
    ("test", True), ("test-dev", True), ("bench", True), ("fuzz", True), ("demo", True),
]


@pytest.mark.parametrize("target,with_services", INSTALLS_TEST_SERVICES)
def test_only_the_test_targets_install_the_test_services(target, with_services):
    modes = set(re.findall(r"scripts/install-deps (\w+)", make_output("-n", target)))
    assert modes, target
    packages = set()
    for mode in modes:
        packages |= set(make_list(mode))
    assert (TEST_SERVICES <= packages) == with_services, (modes, packages & TEST_SERVICES)
    assert packages & TEST_SERVICES in (set(), TEST_SERVICES)


def make_list(mode):
    r = subprocess.run([str(SOURCE / "scripts/install-deps"), "--list", mode], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


def test_the_build_mode_has_what_the_debug_build_compiles_against():
    build = set(make_list("build"))
    assert set(make_list("run")) <= build
    assert {"libgtest-dev", "libgmock-dev", "python3"} <= build
