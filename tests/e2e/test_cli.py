"""Golden tests of the command line against the real binary."""
import hashlib
import json
import os
import subprocess
import re
import signal

import pytest

from conftest import run

BUILD_ID = re.compile(r"^(\d{14})-([0-9a-f]{40})$")
REFUSAL = ("[worker] refused: {} does not exist. The worker\u2194controller channel is always "
           "wss+mTLS with an SPKI-pinned CA \u2014 there is no degraded mode.\n")


def test_version_prints_build_id_only(worker_binary, sandbox):
    for args in (["--version"], ["-V"], ["run", "--version"], ["--version", "--insecure"]):
        r = run(worker_binary, args, sandbox.env)
        assert r.returncode == 0, args
        assert r.stderr == b"", args
        out = r.stdout.decode()
        assert out.startswith("gpu-zorvane-worker ") and out.endswith("\n")
        assert BUILD_ID.match(out[len("gpu-zorvane-worker "):-1]), out


def test_build_info_that_cannot_be_written_fails(worker_binary, sandbox):
    with open("/dev/full", "wb") as full:
        r = subprocess.run([worker_binary, "--build-info"], env=sandbox.env, stdout=full,
                           stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert "cannot inspect the running executable" in err
    assert "No space left on device" in err


def test_build_info_is_one_compact_line_with_the_running_digest(worker_binary, sandbox):
    with open(worker_binary, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    # --build-info wins over --version wherever both stand.
    for args in (["--build-info"], ["--version", "--build-info"], ["enroll", "--build-info", "-V"]):
        r = run(worker_binary, args, sandbox.env)
        assert r.returncode == 0 and r.stderr == b"", args
        text = r.stdout.decode()
        assert text.endswith("}\n") and text.count("\n") == 1 and ": " not in text
        info = json.loads(text)
        assert list(info) == ["buildId", "buildProfile", "builtAt", "commit", "dirty",
                              "artifactSha256", "protocolRevision"]
        assert info["artifactSha256"] == digest
        assert isinstance(info["dirty"], bool)
        assert info["buildProfile"] in ("release", "debug")
        m = BUILD_ID.match(info["buildId"])
        assert m and m.group(2) == info["commit"]
        stamp = m.group(1)
        assert info["builtAt"] == (f"{stamp[0:4]}-{stamp[4:6]}-{stamp[6:8]}T"
                                   f"{stamp[8:10]}:{stamp[10:12]}:{stamp[12:14]}Z")
        assert re.fullmatch(r"[0-9a-f]{64}", info["protocolRevision"])
        version = run(worker_binary, ["--version"], sandbox.env).stdout.decode()
        assert version == f"gpu-zorvane-worker {info['buildId']}\n"


@pytest.mark.parametrize("args,named", [
    (["run", "--insecure"], "--insecure"),
    (["--no-verify", "enroll"], "--no-verify"),
    (["enroll", "--controller", "wss://c:1", "--allow-plaintext", "--insecure"], "--allow-plaintext"),
    (["--allow-plaintext"], "--allow-plaintext"),
])
def test_weakening_options_are_refused(worker_binary, sandbox, args, named):
    r = run(worker_binary, args, sandbox.env)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == REFUSAL.format(named)


@pytest.mark.parametrize("sub", ["status", "--hlep", "-x"])
def test_unknown_subcommand(worker_binary, sandbox, sub):
    r = run(worker_binary, [sub], sandbox.env)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == (f"[worker] unknown subcommand '{sub}' "
                                 "(expected: enroll | apply | install-manifest | run); "
                                 "see `gpu-zorvane-worker --help`\n")


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"], ["help", "enroll"]])
def test_help_lists_subcommands_options_settings_and_exit_codes(worker_binary, sandbox, args):
    r = run(worker_binary, args, sandbox.env)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    text = r.stdout.decode()
    assert text.startswith("Usage: gpu-zorvane-worker [SUBCOMMAND] [OPTIONS]\n")
    lines = text.splitlines()
    for sub in ("run", "enroll", "apply", "install-manifest", "help"):
        assert any(line.startswith(f"  {sub} ") for line in lines), sub
    for option in ("-h, --help", "-V, --version", "--build-info"):
        assert any(line.startswith(f"  {option} ") for line in lines), option
    assert "Environment variables" in text and "/etc/gpu-zorvane/worker.env" in text
    for code in ("0", "1", "70", "75"):
        assert any(line.startswith(f"  {code} ") for line in lines), code


@pytest.mark.parametrize("args", [["enroll", "--help"], ["enroll", "-h"],
                                  ["enroll", "--controller", "wss://c:1", "--help"]])
def test_enroll_help_lists_its_options(worker_binary, sandbox, args):
    r = run(worker_binary, args, sandbox.env)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith("Usage: ") and "enroll --controller" in lines[0]
    for option in ("--controller URL", "--token-stdin", "--token TOKEN", "-h, --help"):
        assert any(line.startswith(f"  {option} ") for line in lines), option


@pytest.mark.parametrize("args,stdin,message", [
    (["enroll"], b"", "enroll needs --controller wss://host:port"),
    (["enroll", "--token", "t", "--controller"], b"", "enroll needs --controller wss://host:port"),
    (["enroll", "--controller", "wss://c:1", "--token-stdin"], b" \n\t ",
     "enroll needs --token-stdin (or --token for interactive compatibility)"),
    (["enroll", "--controller=wss://c:1"], b"",
     "enroll needs --token-stdin (or --token for interactive compatibility)"),
    (["enroll", "--controller", " wss://c:1/api ", "--token", "t"], b"",
     "controller URL  wss://c:1/api  carries a path (/api) \u2014 expected authority only "
     "(scheme://host:port; the worker adds /ws/worker itself)"),
    (["enroll", "--controller", "c:1?x", "--token", "t"], b"",
     "controller URL c:1?x carries a query/fragment \u2014 expected authority only "
     "(scheme://host:port; the worker adds /ws/worker itself)"),
])
def test_enroll_argument_errors(worker_binary, sandbox, args, stdin, message):
    r = run(worker_binary, args, sandbox.env, stdin=stdin)
    assert r.returncode == 1
    assert r.stderr.decode() == f"[worker] config: {message}\n"


@pytest.mark.parametrize("source", ["/dev/zero", "64 KiB and one byte"])
def test_token_stdin_reads_no_more_than_64_kib(worker_binary, sandbox, tmp_path, source):
    # An endless standard input ends the command at the cap instead of being read to its end.
    if source.startswith("/"):
        stdin = open(source, "rb")
    else:
        big = tmp_path / "big"
        big.write_bytes(b"a" * (64 * 1024 + 1))
        stdin = open(big, "rb")
    with stdin:
        r = subprocess.run([worker_binary, "enroll", "--controller", "wss://c:1", "--token-stdin"],
                           env=sandbox.env, stdin=stdin, capture_output=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr.decode() == "[worker] io: token on standard input is larger than 64 KiB\n"


def test_start_takes_the_digest_from_its_record_and_build_info_always_hashes(
        worker_binary, sandbox, start_worker):
    with open(worker_binary, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    record = sandbox.root / "run" / "gpu-zorvane" / "worker-artifact.json"

    def started_with():
        w = start_worker(sandbox.env)
        line = w.wait_for("worker starting")
        assert w.stop() == 0
        return re.search(r"artifact_sha256=\"?([0-9a-f]+)", line).group(1)

    assert started_with() == digest
    kept = json.loads(record.read_text())
    st = os.stat(worker_binary)
    assert (kept["dev"], kept["ino"], kept["size"], kept["ctimeSec"], kept["ctimeNsec"]) == (
        st.st_dev, st.st_ino, st.st_size, st.st_ctime_ns // 10**9, st.st_ctime_ns % 10**9)
    assert kept["sha256"] == digest
    assert record.stat().st_mode & 0o777 == 0o600
    # A record naming this very file is believed: a planted digest shows the file was not read.
    planted = "e" * 64
    record.write_text(json.dumps(dict(kept, sha256=planted)))
    assert started_with() == planted
    info = json.loads(run(worker_binary, ["--build-info"], sandbox.env).stdout)
    assert info["artifactSha256"] == digest
    # One that names another file is not, and is replaced.
    record.write_text(json.dumps(dict(kept, sha256=planted, ctimeNsec=(st.st_ctime_ns + 1) % 10**9)))
    assert started_with() == digest
    assert json.loads(record.read_text()) == kept


def test_token_stdin_of_exactly_64_kib_is_read_as_a_token(worker_binary, sandbox):
    # Refused for what it holds, not for its size.
    r = run(worker_binary, ["enroll", "--controller", "wss://c:1", "--token-stdin"], sandbox.env,
            stdin=b"x" * (64 * 1024))
    assert r.returncode == 1
    assert "enrollment token malformed: missing zorv_enrl_ prefix" in r.stderr.decode(), r.stderr


def test_run_logs_start_and_stops_on_sigterm(sandbox, start_worker):
    w = start_worker(sandbox.env)
    line = w.wait_for("worker starting")
    for field in ("version=", "build_profile=", "built_at=", "commit=", "dirty=",
                  "artifact_sha256=", "protocol_revision="):
        assert field in line, line
    assert "\x1b[" not in line  # standard error is a pipe: no colours
    assert w.stop(signal.SIGTERM) == 0
    assert sum("shutting down" in l for l in w.lines) == 1


def test_run_stops_on_sigint(sandbox, start_worker):
    w = start_worker(sandbox.env)
    w.wait_for("worker starting")
    assert w.stop(signal.SIGINT) == 0
    assert sum("shutting down" in l for l in w.lines) == 1


def test_second_run_exits_75_while_the_lock_is_held(worker_binary, sandbox, start_worker):
    first = start_worker(sandbox.env)
    first.wait_for("worker starting")
    pid = first.proc.pid
    assert sandbox.lock_path.read_text() == f"{pid}\n"
    assert sandbox.lock_path.stat().st_mode & 0o777 == 0o644
    r = run(worker_binary, ["run"], sandbox.env)
    assert r.returncode == 75
    assert r.stderr.decode() == ("[worker] another gpu-zorvane-worker process is already running "
                                 f"(node lock: {sandbox.lock_path})\n")
    assert sandbox.lock_path.read_text() == f"{pid}\n"
    assert first.stop() == 0
    # After the holder is gone the next start takes the lock and records itself.
    second = start_worker(sandbox.env, args=())
    second.wait_for("worker starting")
    assert sandbox.lock_path.read_text() == f"{second.proc.pid}\n"
    assert second.stop() == 0


def test_json_log_format_trimmed_and_case_insensitive(sandbox, start_worker):
    env = dict(sandbox.env, ZORV_LOG_FORMAT=" JSON ")
    w = start_worker(env)
    line = w.wait_for("worker starting")
    event = json.loads(line)
    assert event["level"] == "INFO"
    assert event["fields"]["message"] == "worker starting"
    assert isinstance(event["fields"]["dirty"], bool)
    assert event["target"].startswith("gpu_zorvane_worker")
    assert w.stop() == 0
    assert all(json.loads(l) for l in w.lines)


def test_jsonl_is_not_json(sandbox, start_worker):
    w = start_worker(dict(sandbox.env, ZORV_LOG_FORMAT="jsonl"))
    line = w.wait_for("worker starting")
    assert not line.startswith("{")
    assert w.stop() == 0


@pytest.mark.parametrize("directive", ["error,gpu_zorvane_worker=loud", "error,a=b=c", "error,=error"])
def test_unparsable_filter_falls_back_to_info(sandbox, start_worker, directive):
    # Each directive starts with a valid "error" that would hide "worker starting": only the
    # fallback to "info" for the whole filter shows it.
    w = start_worker(dict(sandbox.env, ZORV_LOG=directive))
    w.wait_for("worker starting")
    assert w.stop() == 0
