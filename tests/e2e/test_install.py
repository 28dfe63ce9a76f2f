"""`make install` and `make uninstall` into a staging directory: exactly the files the README's
"Install as a service" table lists, a unit that systemd accepts, and nothing left after uninstall."""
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
