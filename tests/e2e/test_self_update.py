"""The worker's self-update through real processes: a running worker (gpu-zorvane-worker-prev)
updated to the signed next build (gpu-zorvane-worker-next), the test controller, real sockets.

One node serves the hand-over tests, in file order: an operator abort during the drain, the
replacement killed during the drain, an unacknowledged systemd barrier, then the hand-over under
load, after which the old generation is gone. Its inference engine is the static fake engine in a
Docker container that both generations readopt; its systemd is tests/support/notify_listener.py.
"""
import ctypes
import datetime
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

import pytest

from conftest import assert_no_stall, free_port, make_sandbox, sha256_of, wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "controller"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from fake_engine_image import stream_engine_image  # noqa: E402
from session_script import SessionController, ack, await_register, command  # noqa: E402

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
BINARY_DIR = pathlib.Path(os.environ.get("ZORV_BINARY_DIR", ""))
FAKE_NVML_DIR = BINARY_DIR / "tests" / "fakes" / "nvml"
FAKE_ENGINE = BINARY_DIR / "tests" / "fakes" / "fake_engine" / "fake_engine"
PREV_BINARY = os.environ.get("ZORV_WORKER_PREV_BINARY")
NEXT_BINARY = os.environ.get("ZORV_WORKER_NEXT_BINARY")
NEXT_BUILD_ID = os.environ.get("ZORV_NEXT_BUILD_ID")
PREV_BUILD_ID = os.environ.get("ZORV_PREV_BUILD_ID")
DATA_TOKEN = "data-tok"
TRANSFER_KEY = "mt-key"
RESPONSE = "worker:command_response"
ABORTED_TEXT = "worker handover was aborted by the operator"
# The engine's pace: a token every 20 ms.
ITL_MS = 20


def docker(*args):
    r = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"docker {' '.join(args)}: {r.stderr}"
    return r.stdout.strip()


def unverified_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def gateway_get(port, path, timeout=10):
    """(status, body) of one GET through a data gateway on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        with unverified_tls().wrap_socket(raw) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                      f"{DATA_TOKEN}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def process_state(pid):
    """The state letter of /proc/<pid>/stat, or None when the pid is gone."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return None
    return stat.rsplit(")", 1)[1].split()[0]


class LoggedProcess:
    """A worker process whose standard error a thread keeps reading into `lines`: a busy gateway
    must never block on a full pipe. The replacement it starts inherits that pipe and writes
    there too."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = []
        self.exited_at = None
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        threading.Thread(target=self._wait, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def _wait(self):
        self.proc.wait()
        with self._cond:
            self.exited_at = time.monotonic()
            self._cond.notify_all()

    def wait_for(self, needle, timeout=60, start=0):
        """The first line from index `start` on that contains `needle`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line with {needle!r} within {timeout}s; last lines:\n"
                                         + "\n".join(self.lines[-40:]))
                self._cond.wait(left)

    def wait_exit(self, timeout=60):
        with self._cond:
            if not self._cond.wait_for(lambda: self.exited_at is not None, timeout):
                raise AssertionError(f"the worker did not exit within {timeout}s")
        return self.proc.returncode

    def events(self, start=0):
        out = []
        for line in list(self.lines[start:]):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class RecordWatch:
    """Polls worker-handover.json every 2 ms and keeps each change (state, stream count, barrier
    failures), with the time it was first seen; "absent" when there is no record."""

    def __init__(self, path):
        self.path = path
        self.seen = []
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._poll, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            with open(self.path, "rb") as f:
                # When this version was written: the test's clocks lag behind under load.
                written = os.fstat(f.fileno()).st_mtime
                return dict(json.loads(f.read()), written=written)
        except FileNotFoundError:
            return {"state": "absent"}
        except ValueError:
            return None  # caught in the middle of a write

    def _poll(self):
        last = None
        while not self._stop:
            record = self._read()
            if record is not None:
                key = (record.get("generation"), record["state"], record.get("activeStreams"),
                       record.get("systemdBarrierFailures"))
                if key != last:
                    last = key
                    with self._cond:
                        self.seen.append(dict(record, at=time.monotonic()))
                        self._cond.notify_all()
            time.sleep(0.002)

    def mark(self):
        with self._cond:
            return len(self.seen)

    def wait(self, predicate, what, timeout=60, start=0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.seen[start:]:
                    if predicate(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"record {what} not seen within {timeout}s; seen "
                                         f"{[(r['state'], r.get('activeStreams')) for r in self.seen[-20:]]}")
                self._cond.wait(left)

    def wait_state(self, state, generation=None, timeout=60, start=0):
        return self.wait(lambda r: r["state"] == state and
                         (generation is None or r.get("generation") == generation),
                         f"{state}", timeout, start)

    def states(self, generation, start=0):
        with self._cond:
            return [r["state"] for r in self.seen[start:] if r.get("generation") == generation]

    def stop(self):
        self._stop = True
        self._thread.join(5)


class SwitchingProxy:
    """A TCP proxy in front of the data gateways: each new connection goes to the port `target`
    names when it arrives, and stays there."""

    def __init__(self, target):
        self.target = target
        self.routed = {}
        self.failed_connects = 0
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(256)
        self.port = self._listener.getsockname()[1]
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def switch(self, target):
        self.target = target

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        target = self.target
        try:
            upstream = socket.create_connection(("127.0.0.1", target), timeout=5)
        except OSError:
            self.failed_connects += 1
            client.close()
            return
        upstream.settimeout(None)
        self.routed[target] = self.routed.get(target, 0) + 1

        def pump(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        back.start()
        pump(client, upstream)
        back.join()
        client.close()
        upstream.close()

    def close(self):
        self._closed = True
        self._listener.close()


class SseStream(threading.Thread):
    """One streamed chat completion of `tokens` tokens through a data gateway; it records whether
    it was admitted (200 and its head) and whether it ended whole ("data: [DONE]" and the last
    chunk)."""

    def __init__(self, port, engine_port, tokens):
        super().__init__(daemon=True)
        self.port, self.engine_port, self.tokens = port, engine_port, tokens
        self.status = None
        self.admitted = threading.Event()
        self.received = 0
        self.complete = False
        self.error = None
        self.ended_at = None
        self.start()

    def run(self):
        body = json.dumps({"model": "fake-model", "stream": True, "max_tokens": self.tokens,
                           "messages": [{"role": "user", "content": "hi"}]}).encode()
        raw = b""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=60) as plain:
                with unverified_tls().wrap_socket(plain) as s:
                    s.sendall((f"POST /engine/{self.engine_port}/v1/chat/completions HTTP/1.1\r\n"
                               f"Host: 127.0.0.1\r\nAuthorization: Bearer {DATA_TOKEN}\r\n"
                               f"Content-Type: application/json\r\n"
                               f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
                    while b"\r\n\r\n" not in raw:
                        chunk = s.recv(65536)
                        if not chunk:
                            raise ConnectionError(f"closed before the head: {raw!r}")
                        raw += chunk
                    head, _, raw = raw.partition(b"\r\n\r\n")
                    self.status = int(head.split(b" ", 2)[1])
                    self.admitted.set()
                    if self.status != 200:
                        return
                    assert b"transfer-encoding: chunked" in head.lower(), head
                    text = b""
                    while True:
                        end = raw.find(b"\r\n")
                        if end >= 0:
                            size = int(raw[:end].split(b";")[0], 16)
                            if len(raw) >= end + 2 + size + 2:
                                text += raw[end + 2:end + 2 + size]
                                raw = raw[end + 2 + size + 2:]
                                self.received = text.count(b"data: {")
                                if size == 0:
                                    self.complete = (self.received == self.tokens and
                                                     text.endswith(b"data: [DONE]\n\n"))
                                    return
                                continue
                        chunk = s.recv(65536)
                        if not chunk:
                            raise ConnectionError(f"closed after {self.received} tokens")
                        raw += chunk
        except Exception as e:  # recorded: the test decides
            self.error = f"{type(e).__name__}: {e}"
        finally:
            self.ended_at = time.monotonic()
            self.admitted.set()


def open_streams(port, engine_port, counts, what):
    """Streams of the given token counts, each admitted (200) before this returns."""
    streams = [SseStream(port, engine_port, n) for n in counts]
    for s in streams:
        assert s.admitted.wait(60), f"{what}: a stream got no head"
        assert s.status == 200, (what, s.status, s.error)
    return streams


def assert_whole(streams, what, timeout=60):
    for s in streams:
        s.join(timeout)
        assert not s.is_alive(), f"{what}: a stream did not end"
        assert s.complete and s.error is None, (what, s.tokens, s.received, s.error)


class Prober(threading.Thread):
    """GETs the engine's health through one gateway every 50 ms, each on a new connection, and
    keeps (sent, answered or failed (wall clock), status or error text, error code)."""

    def __init__(self, port, engine_port):
        super().__init__(daemon=True)
        self.port, self.path = port, f"/engine/{engine_port}/health"
        self.results = []
        self._halt = threading.Event()
        self.start()

    def run(self):
        while not self._halt.is_set():
            sent = time.time()
            try:
                status, body = gateway_get(self.port, self.path, timeout=10)
                code = json.loads(body)["error"]["code"] if status != 200 else None
                self.results.append((sent, time.time(), status, code))
            except (OSError, ValueError) as e:
                self.results.append((sent, time.time(), type(e).__name__, None))
            self._halt.wait(0.05)

    def stop(self):
        self._halt.set()
        self.join(30)


EXIT_WATCH = """
import os, select, sys, time
fd = os.pidfd_open(int(sys.argv[1]))
print("ready", flush=True)
select.select([fd], [], [])
print(repr(time.time()), flush=True)
"""


class ExitWatch:
    """When a process ends, by the wall clock, seen through its pidfd from an interpreter of its
    own: the test's threads would delay the moment it is taken."""

    def __init__(self, pid):
        self.proc = subprocess.Popen([sys.executable, "-c", EXIT_WATCH, str(pid)],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def exited(self, timeout=30):
        out, _ = self.proc.communicate(timeout=timeout)
        return float(out.strip())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


WRK_SCRIPT = """
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; draining = 0; other = 0 end
-- A steady load rather than all the machine has: the workers' runtime threads are watched.
function delay() return 10 end
function response(status, headers, body)
  if status == 200 then ok = ok + 1 elseif status == 503 then draining = draining + 1
  else other = other + 1 end
end
function done(summary, latency, requests)
  local a, b, c = 0, 0, 0
  for _, t in ipairs(threads) do a = a + t:get("ok"); b = b + t:get("draining"); c = c + t:get("other") end
  io.write(string.format("statuses ok=%d draining=%d other=%d\\n", a, b, c))
end
"""


class Wrk:
    """wrk against the proxy, until stopped: statuses counted by a Lua script."""

    def __init__(self, workdir, port, engine_port):
        if not shutil.which("wrk"):
            pytest.fail("wrk is not installed (scripts/install-deps test)")
        script = workdir / "statuses.lua"
        script.write_text(WRK_SCRIPT)
        self.proc = subprocess.Popen(
            ["wrk", "-t1", "-c4", "-d300s", "--timeout", "10s", "-s", str(script),
             "-H", f"Authorization: Bearer {DATA_TOKEN}",
             f"https://127.0.0.1:{port}/engine/{engine_port}/health"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=60)
        line = next((x for x in out.splitlines() if x.startswith("statuses ")), None)
        assert line, (out, err)
        figures = dict(part.split("=") for part in line.split()[1:])
        figures = {k: int(v) for k, v in figures.items()}
        errors = next((x.strip() for x in out.splitlines() if "Socket errors" in x), "none")
        return figures, errors, out


class Node:
    """The old generation and what surrounds it: controller, engine, notify listener, record."""

    def __init__(self, base, signed):
        self.sandbox = make_sandbox(base)
        self.path = base
        self.runtime_dir = self.sandbox.root / "run" / "gpu-zorvane"
        self.record_path = self.runtime_dir / "worker-handover.json"
        self.marker_path = self.sandbox.root / "var" / "lib" / "gpu-zorvane" / "workerd-update.json"
        bindir = base / "bin"
        bindir.mkdir()
        self.exe = bindir / "gpu-zorvane-worker"
        self.backup = bindir / "gpu-zorvane-worker.bak"
        shutil.copyfile(PREV_BINARY, self.exe)
        self.exe.chmod(0o755)
        self.prev_sha = sha256_of(self.exe)
        self.signed = signed
        self.next_sha = signed.sha
        self.updates = 0
        self.requests = 0
        self.listener = None
        self.notify_address = str(base / "notify.sock")
        self.notify_log = base / "notify.jsonl"
        self.data_port, self.next_port, self.transfer_port = free_port(), free_port(), free_port()
        self.engine_name = None
        self.ctl = None
        self.old = None
        self.records = None
        self.replacements = []

    # ---- set-up and tear-down ----

    def start(self):
        self.start_listener("close")
        image = stream_engine_image(FAKE_ENGINE)
        self.engine_port = free_port()
        self.engine_name = f"infer-zorv-e2e-{uuid.uuid4().hex[:8]}"
        docker("run", "-d", "--name", self.engine_name, "-e", f"ENGINE_PORT={self.engine_port}",
               "-p", f"127.0.0.1:{self.engine_port}:{self.engine_port}", image,
               "--itl-ms", str(ITL_MS), "--slots", "256", "--tokens", "16")

        self.ctl = SessionController(self.path / "etc" / "identity",
                                     [{"steps": [await_register(),
                                                 ack(modelTransferToken=TRANSFER_KEY)]}]).start()
        identity = self.path / "etc" / "identity"
        leaf = self.ctl.ctl.pki.server()
        (identity / "data_gateway_key.pem").write_text(leaf.key_pem)
        (identity / "data_gateway_cert.pem").write_text(leaf.cert_pem +
                                                        self.ctl.ctl.pki.intermediate.cert_pem)
        (identity / "data_token").write_text(DATA_TOKEN + "\n")
        scenario = self.path / "nvml-scenario.json"
        scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": []}))
        self.env = dict(self.sandbox.env, ZORV_LOG_FORMAT="json",
                        LD_LIBRARY_PATH=str(FAKE_NVML_DIR), ZORV_FAKE_NVML_SCENARIO=str(scenario),
                        ZORV_CONTROLLER_URLS=self.ctl.url, ZORV_DATA_PORT=str(self.data_port),
                        ZORV_HANDOVER_DATA_PORT=str(self.next_port),
                        ZORV_MODEL_TRANSFER_PORT=str(self.transfer_port),
                        NOTIFY_SOCKET=self.notify_address)
        self.records = RecordWatch(self.record_path)
        self.old = LoggedProcess([str(self.exe), "run"], self.env)
        self.old.wait_for('"data gateway listening on https://0.0.0.0"')
        self.old_conn = self.wait_registration(lambda p: "handoverGeneration" not in p)
        # Readopted from Docker at the session's start: the relay knows the engine.
        wait_until(lambda: self.relay_status(self.data_port) == 200, "the engine through the relay",
                   timeout=60, step=0.1)
        return self

    def stop(self):
        try:
            for pid in self.replacements:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if self.old:
                self.old.kill()
            if self.records:
                self.records.stop()
            if self.ctl:
                self.ctl.stop()
            if self.listener:
                self.listener.kill()
                self.listener.wait()
        finally:
            # A running engine left behind would pause the model transfers of every later test.
            if self.engine_name:
                subprocess.run(["docker", "rm", "-f", self.engine_name], capture_output=True,
                               timeout=120)
        if self.old:
            assert_no_stall(self.old.lines, "a worker generation")

    def start_listener(self, mode):
        """notify_listener.py at the node's NOTIFY_SOCKET: "close" acknowledges barriers, "keep"
        never does."""
        if self.listener:
            self.listener.kill()
            self.listener.wait()
            os.unlink(self.notify_address)
        self.listener = subprocess.Popen([sys.executable, str(SUPPORT / "notify_listener.py"),
                                          self.notify_address, mode, str(self.notify_log)],
                                         stdout=subprocess.PIPE)
        assert self.listener.stdout.readline().strip() == b"ready"

    def notifications(self):
        if not self.notify_log.exists():
            return []
        return [json.loads(line) for line in self.notify_log.read_text().splitlines()]

    # ---- the controller ----

    def registrations(self):
        return [(f["conn"], json.loads(f["text"])["payload"]) for f in self.ctl.frames(opcode="text")
                if json.loads(f["text"])["type"] == "worker:register"]

    def wait_registration(self, predicate, after=0, timeout=60):
        """The connection number of the first registration on a connection above `after` whose
        payload satisfies `predicate`."""
        found = self.ctl.wait(lambda evs: next((c for c, p in self.registrations()
                                                if c > after and predicate(p)), None),
                              timeout, "a registration")
        return found

    def messages(self, type_, conn=None):
        return [m["payload"] for m in self.ctl.messages(conn) if m["type"] == type_]

    def command(self, conn, name, payload, timeout=120):
        """The command's response payload ({requestId, data} or {requestId, error})."""
        self.requests += 1
        rid = f"su-{self.requests}"
        self.ctl.act(dict(command(name, rid, payload), conn=conn))

        def answered(evs):
            return next((p for p in self.messages(RESPONSE, conn) if p.get("requestId") == rid),
                        None)
        return self.ctl.wait(answered, timeout, f"the answer to {name}")

    def close_session(self, conn):
        self.ctl.act({"conn": conn, "close": {"code": 1000, "reason": "replaced"}})
        self.ctl.wait(lambda evs: any(e.get("event") == "disconnected" and e.get("conn") == conn
                                      for e in evs), 30, f"conn {conn} closed")

    # ---- the node ----

    def relay_status(self, port):
        try:
            return gateway_get(port, f"/engine/{self.engine_port}/health", timeout=5)[0]
        except OSError:
            return None

    def record(self):
        try:
            return json.loads(self.record_path.read_text())
        except FileNotFoundError:
            return None

    def marker(self):
        return json.loads(self.marker_path.read_text())

    def transfer_ready(self):
        try:
            with socket.create_connection(("127.0.0.1", self.transfer_port), timeout=2) as s:
                s.sendall(b"GET /__zorv_model_transfer_probe__ HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n")
                return s.recv(64).startswith(b"HTTP/1.1 204")
        except OSError:
            return False

    def begin_handover(self):
        """cmd:host_update with a staged copy of the signed next build; returns once the
        replacement has registered and is ready, with the old session closed."""
        self.updates += 1
        staged = self.path / f"staged-{self.updates}"
        staged.mkdir()
        binary, signature = staged / "gpu-zorvane-worker", staged / "gpu-zorvane-worker.minisig"
        self.signed.stage(binary, signature)
        mark = self.records.mark()
        answer = self.command(self.old_conn, "cmd:host_update",
                              {"binary": str(binary), "signaturePath": str(signature),
                               "version": NEXT_BUILD_ID})
        reply = answer.get("data")
        assert reply is not None, answer
        generation = reply["generation"]
        assert reply == {"ok": True, "handover": True, "version": NEXT_BUILD_ID,
                         "generation": generation, "gatewayPort": self.next_port}
        # What the update consumed is gone; the running binary is the next build, on probation.
        assert not binary.exists() and not signature.exists()
        assert sha256_of(self.exe) == self.next_sha
        assert sha256_of(self.backup) == self.prev_sha
        assert self.marker()["state"] == "fresh" and self.marker()["version"] == NEXT_BUILD_ID

        conn = self.wait_registration(lambda p: p.get("handoverGeneration") == generation,
                                      after=self.old_conn)
        register = dict(self.registrations())[conn]
        assert register["handoverPreviousGatewayPort"] == self.data_port
        ready = self.records.wait_state("replacement_ready", generation, start=mark)

        pid = ready["replacementPid"]
        self.replacements.append(pid)
        assert ready["gatewayPort"] == self.next_port
        assert ready["oldGatewayPort"] == self.data_port
        assert ready["oldPid"] == self.old.proc.pid
        assert (self.runtime_dir / "worker-handover.claim").read_text() == f"{pid}\n"
        # The controller moves the node's link to the replacement: the old opens no other.
        self.close_session(self.old_conn)
        return Handover(generation, pid, conn, mark)

    def drain(self, handover):
        answer = self.command(handover.conn, "cmd:handover_drain",
                              {"generation": handover.generation})
        assert answer.get("data") == {"ok": True, "generation": handover.generation}, answer

    def assert_old_back(self, handover, reason, state="absent"):
        """The old generation resumed after a failed or aborted hand-over: the previous build
        back in place, the rollback recorded, the record as `state`, the gate open and the
        session back."""
        if state == "absent":
            self.records.wait_state("absent", start=handover.mark, timeout=60)
            assert not self.record_path.exists()
            assert not (self.runtime_dir / "worker-handover.claim").exists()
        else:
            self.records.wait_state(state, handover.generation, start=handover.mark, timeout=60)
        assert sha256_of(self.exe) == self.prev_sha
        assert not self.backup.exists()
        marker = self.marker()
        assert marker["state"] == "rolled_back" and marker["rolled_back"] is True
        assert marker["rollback_reason"] == reason
        self.old_conn = self.wait_registration(lambda p: "handoverGeneration" not in p,
                                               after=handover.conn)
        assert self.relay_status(self.data_port) == 200
        assert self.old.proc.poll() is None


class Handover:
    def __init__(self, generation, pid, conn, mark):
        self.generation, self.pid, self.conn, self.mark = generation, pid, conn, mark


class SignedNext:
    """The next build signed with the test update key, once; each update stages a copy of both
    files (a hand-over removes what it consumed)."""

    def __init__(self, directory):
        self.binary = directory / "next"
        shutil.copyfile(NEXT_BINARY, self.binary)
        sign = subprocess.run([str(SUPPORT / "sign-release"), str(self.binary), NEXT_BUILD_ID],
                              capture_output=True, text=True, timeout=120)
        assert sign.returncode == 0, sign.stderr
        self.signature = directory / "next.minisig"
        self.sha = sha256_of(self.binary)

    def stage(self, binary, signature):
        shutil.copyfile(self.binary, binary)
        shutil.copyfile(self.signature, signature)


@pytest.fixture(scope="module")
def signed_next(tmp_path_factory):
    for name, value in (("ZORV_WORKER_PREV_BINARY", PREV_BINARY),
                        ("ZORV_WORKER_NEXT_BINARY", NEXT_BINARY)):
        if not value or not os.access(value, os.X_OK):
            pytest.fail(f"{name} must name the built worker variant (run through ctest)")
    if not (FAKE_NVML_DIR / "libnvidia-ml.so.1").exists():
        pytest.fail(f"the fake NVML library is not built in {FAKE_NVML_DIR}")
    return SignedNext(tmp_path_factory.mktemp("signed"))


@pytest.fixture(scope="module")
def node(tmp_path_factory, signed_next):
    if not FAKE_ENGINE.exists():
        pytest.fail(f"the fake engine is not built at {FAKE_ENGINE}")
    if subprocess.run(["docker", "version"], capture_output=True).returncode != 0:
        pytest.fail("dockerd is not running (scripts/test-services start)")
    # A replacement whose old generation has exited is this process's child: its exit status
    # can be collected, and it leaves no zombie behind.
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
    n = Node(tmp_path_factory.mktemp("selfupdate"), signed_next)
    try:
        yield n.start()
    finally:
        n.stop()


def test_without_the_data_gateway_the_update_restarts_the_worker(sandbox, signed_next):
    ctl = SessionController(sandbox.path / "etc" / "identity",
                            [{"steps": [await_register(), ack()]}]).start()
    worker = None
    try:
        bindir = sandbox.path / "bin"
        bindir.mkdir()
        exe = bindir / "gpu-zorvane-worker"
        shutil.copyfile(PREV_BINARY, exe)
        exe.chmod(0o755)
        prev_sha = sha256_of(exe)
        scenario = sandbox.path / "nvml-scenario.json"
        scenario.write_text(json.dumps({"driver_version": "550.54.15", "gpus": []}))
        env = dict(sandbox.env, ZORV_LOG_FORMAT="json", LD_LIBRARY_PATH=str(FAKE_NVML_DIR),
                   ZORV_FAKE_NVML_SCENARIO=str(scenario), ZORV_CONTROLLER_URLS=ctl.url,
                   ZORV_DATA_GATEWAY="off")
        worker = LoggedProcess([str(exe), "run"], env)
        ctl.wait_message("worker:register")
        # Staged where a payload without a source looks.
        runtime = sandbox.root / "run" / "gpu-zorvane"
        runtime.mkdir(parents=True, exist_ok=True)
        signed_next.stage(runtime / "gpu-zorvane-worker.incoming",
                          runtime / "gpu-zorvane-worker.incoming.minisig")
        command_sent = time.time()
        ctl.act(command("cmd:host_update", "restart-1", {}))
        answered = ctl.wait(lambda evs: next((e for e in evs if e.get("event") == "frame" and
                                              '"restart-1"' in e.get("text", "")), None),
                            120, "the answer")
        reply = json.loads(answered["text"])["payload"]
        assert reply.get("data") == {"ok": True, "handover": False, "restart": True,
                                     "version": NEXT_BUILD_ID}, reply
        assert worker.wait_exit(timeout=30) == 0, "\n".join(worker.lines[-40:])
        # The worker's own clock: from the reply's timestamp to its exit's log line.
        exiting = json.loads(worker.wait_for('"exiting for restart into the updated worker binary"',
                                             timeout=10))
        exit_begins = datetime.datetime.fromisoformat(
            exiting["timestamp"].replace("Z", "+00:00")).timestamp()
        delay = exit_begins - json.loads(answered["text"])["timestamp"] / 1000
        gone = worker.exited_at - answered["at"]
        print(f"\nrestart mode: exit begins {delay * 1000:.0f} ms after the reply, the process is "
              f"gone {gone * 1000:.0f} ms after the test controller received it")
        # The 250 ms run from before the reply is made, which a loaded machine can delay by more
        # than 10 ms: bounded below from the command's sending, above from the reply.
        assert exit_begins - command_sent >= 0.25, exit_begins - command_sent
        assert delay <= 1, delay
        assert gone <= 5, gone
        assert sha256_of(exe) == signed_next.sha
        assert sha256_of(bindir / "gpu-zorvane-worker.bak") == prev_sha
        marker = json.loads((sandbox.root / "var" / "lib" / "gpu-zorvane" /
                             "workerd-update.json").read_text())
        assert marker["state"] == "fresh" and marker["version"] == NEXT_BUILD_ID
        version = subprocess.run([str(exe), "--version"], capture_output=True, text=True,
                                 timeout=60)
        assert version.stdout.strip() == f"gpu-zorvane-worker {NEXT_BUILD_ID}"
        assert_no_stall(worker.lines)
    finally:
        if worker:
            worker.kill()
        ctl.stop()


def test_abort_during_the_drain_resumes_the_old_generation_and_finalizes(node):
    h = node.begin_handover()
    old_streams = open_streams(node.data_port, node.engine_port, [150, 175], "old gateway")
    node.drain(h)
    node.records.wait(lambda r: r["state"] == "draining" and r["activeStreams"] == 2,
                      "draining with 2 streams", start=h.mark)
    # Streams on the replacement's gateway: it serves them to their end after the abort.
    new_streams = open_streams(node.next_port, node.engine_port, [100, 125], "new gateway")

    answer = node.command(h.conn, "cmd:handover_abort", {"generation": h.generation})
    assert answer.get("data") == {"ok": True, "generation": h.generation, "oldResuming": True}
    # The replacement leaves the controller to the resumed old generation.
    node.ctl.wait(lambda evs: any(e.get("event") == "disconnected" and e.get("conn") == h.conn
                                  for e in evs), 30, "the replacement's session closed")
    node.assert_old_back(h, ABORTED_TEXT, state="old_resumed")
    assert node.records.states(h.generation, h.mark)[-2:] == ["abort_requested", "old_resumed"]
    assert_whole(old_streams, "old gateway")
    assert node.old.proc.poll() is None and process_state(h.pid) not in (None, "Z")

    log_mark = len(node.old.lines)
    answer = node.command(node.old_conn, "cmd:handover_abort_finalize",
                          {"generation": h.generation})
    assert answer.get("data") == {"ok": True, "generation": h.generation}
    node.records.wait_state("absent", start=h.mark)
    assert_whole(new_streams, "new gateway")
    gone = wait_until(lambda: process_state(h.pid) is None and time.monotonic(),
                      "the replacement reaped", timeout=30)
    assert gone >= max(s.ended_at for s in new_streams)
    exited = json.loads(node.old.wait_for('"replacement worker exited"', start=log_mark))
    assert exited["fields"]["pid"] == h.pid and exited["fields"]["status"] == "exit status: 0"
    done = node.ctl.wait(lambda evs: next(iter(node.messages("worker:handover_complete",
                                                             node.old_conn)), None),
                         30, "worker:handover_complete")
    assert done == {"nodeId": "worker-test-1", "generation": h.generation, "aborted": True,
                    "systemdBarrierFailures": 0}
    assert not (node.runtime_dir / "worker-handover.claim").exists()

    # A repeated finalisation reuses what the first one began: the record is gone by now.
    answer = node.command(node.old_conn, "cmd:handover_abort_finalize",
                          {"generation": h.generation})
    assert answer.get("data") == {"ok": True, "generation": h.generation}
    node.ctl.wait(lambda evs: len(node.messages("worker:handover_complete", node.old_conn)) == 2,
                  30, "a second worker:handover_complete")


def test_replacement_killed_during_the_drain_is_abandoned(node):
    h = node.begin_handover()
    streams = open_streams(node.data_port, node.engine_port, [150], "old gateway")
    node.drain(h)
    node.records.wait(lambda r: r["state"] == "draining" and r["activeStreams"] == 1,
                      "draining", start=h.mark)
    assert node.relay_status(node.data_port) == 503
    os.kill(h.pid, signal.SIGKILL)
    node.assert_old_back(
        h, "replacement worker exited during inference drain: signal: 9 (SIGKILL)")
    assert process_state(h.pid) is None  # reaped by the old generation
    assert_whole(streams, "old gateway")


def test_unacknowledged_systemd_barrier_keeps_both_generations(node):
    node.start_listener("keep")
    try:
        h = node.begin_handover()
        node.drain(h)
        committing = node.records.wait_state("committing", h.generation, start=h.mark)
        # Each attempt waits 5 s for the acknowledgement, then 1 s before the next.
        node.ctl.wait(lambda evs: len(node.messages("worker:handover_metric", h.conn)) >= 2,
                      30, "two worker:handover_metric")
        arrived = [m for m in node.ctl.messages(h.conn) if m["type"] == "worker:handover_metric"]
        assert [m["payload"]["systemdBarrierFailures"] for m in arrived[:2]] == [1, 2]
        assert all(m["payload"]["generation"] == h.generation for m in arrived)
        times = [e["at"] for e in node.ctl.frames(h.conn, "text")
                 if json.loads(e["text"])["type"] == "worker:handover_metric"]
        assert 5 <= times[0] - committing["at"] <= 8, times[0] - committing["at"]
        assert 5 <= times[1] - times[0] <= 8, times[1] - times[0]
        assert node.record()["systemdBarrierFailures"] >= 2
        assert node.old.proc.poll() is None and process_state(h.pid) not in (None, "Z")
        sent = [n for n in node.notifications() if n["text"].startswith(f"MAINPID={h.pid}\n")]
        assert len(sent) >= 2
    finally:
        node.start_listener("close")
    # Killed while both live: the hand-over is abandoned before the systemd hand-off.
    os.kill(h.pid, signal.SIGKILL)
    node.assert_old_back(
        h, "replacement worker exited before systemd handoff: signal: 9 (SIGKILL)")
    assert process_state(h.pid) is None


def test_handover_under_load(node):
    proxy = SwitchingProxy(node.data_port)
    wrk = prober = watch = None
    try:
        wrk = Wrk(node.path, proxy.port, node.engine_port)
        wait_until(lambda: proxy.routed.get(node.data_port), "wrk through the proxy")
        h = node.begin_handover()
        # The controller's proxy sends new connections to the replacement from now on.
        proxy.switch(node.next_port)
        assert node.relay_status(proxy.port) == 200

        # Fifty streams on the old gateway, of lengths that end them one after another. The
        # shortest runs 5 s: admitting fifty TLS streams took over 3 s on a loaded 2-core machine,
        # and a stream that ends before the drain is not counted by it.
        streams = open_streams(node.data_port, node.engine_port, [250 + 2 * i for i in range(50)],
                               "old gateway")
        prober = Prober(node.data_port, node.engine_port)
        watch = ExitWatch(node.old.proc.pid)
        time.sleep(0.3)
        drain_sent, drain_sent_wall = time.monotonic(), time.time()
        ended_before_drain = [s.tokens for s in streams if s.ended_at is not None]
        node.drain(h)
        committing = node.records.wait_state("committing", h.generation, start=h.mark)
        assert node.old.wait_exit() == 0, "\n".join(node.old.lines[-40:])
        old_exit = node.old.exited_at
        old_exit_wall = watch.exited()
        complete = node.records.wait_state("complete", h.generation, start=h.mark, timeout=30)
        complete_wall = complete["written"]
        wait_until(node.transfer_ready, "the new model-transfer listener", timeout=10, step=0.05)
        transfer_ready_after = time.monotonic() - old_exit
        prober.stop()
        for s in streams:
            s.join(30)
        figures, socket_errors, report = wrk.stop()
        wrk = None

        # The closing figures first: they are wanted also when a check below fails. The old's
        # exit is taken twice: its last log line, and the kernel's end of the process (which
        # comes after its node lock is released: the replacement may complete before it).
        exiting = json.loads(node.old.wait_for('"systemd main pid passed to the replacement'))
        exiting_wall = datetime.datetime.fromisoformat(
            exiting["timestamp"].replace("Z", "+00:00")).timestamp()
        truncated = [(s.tokens, s.received, s.error) for s in streams if not s.complete]
        failed = figures["other"] + len(truncated)
        print(f"\nhand-over figures: drain {committing['at'] - drain_sent:.2f} s (drain command "
              f"to committing, {len(streams)} streams of {streams[0].tokens}-{streams[-1].tokens} "
              f"tokens at {ITL_MS} ms); complete {(complete_wall - exiting_wall) * 1000:.0f} ms "
              f"after the old's last log line, {(complete_wall - old_exit_wall) * 1000:.0f} ms "
              f"after the old process ended; failed admitted requests {failed} "
              f"(wrk {figures}, {socket_errors}); model-transfer listener ready "
              f"{transfer_ready_after:.2f} s after the old exit")

        assert not truncated, truncated
        assert figures["other"] == 0, report
        assert transfer_ready_after <= 6
        seen = [r for r in node.records.seen[h.mark:] if r.get("generation") == h.generation]
        states = list(dict.fromkeys(r["state"] for r in seen))
        # Every state is seen but the drain authorisation, which the old may leave at once.
        assert [x for x in states if x != "drain_authorized"] == [
            "prepared", "claimed", "replacement_ready", "draining", "committing", "complete"], \
            states
        falling = [r["activeStreams"] for r in seen if r["state"] == "draining"]
        assert not ended_before_drain, f"streams ended before the drain began: {ended_before_drain}"
        assert falling[0] >= 50 and falling == sorted(falling, reverse=True), falling
        # Written again as streams end: each write is synced, so a loaded disk takes fewer.
        assert len(set(falling)) >= 2, falling
        assert committing["activeStreams"] == 0
        assert complete["token"] == "" and complete["replacementPid"] == h.pid

        done = node.ctl.wait(
            lambda evs: next(iter(node.messages("worker:handover_complete", h.conn)), None),
            30, "worker:handover_complete")
        assert done == {"nodeId": "worker-test-1", "generation": h.generation,
                        "systemdBarrierFailures": 0}
        # The old generation opened no session after the controller closed its own.
        assert [c for c, _ in node.registrations()][-1] == h.conn
        main_pid = {"text": f"MAINPID={h.pid}\nSTATUS=Worker handover generation active",
                    "fds": 0}
        notes = node.notifications()
        assert main_pid in notes
        assert notes[notes.index(main_pid) + 1] == {"text": "BARRIER=1", "fds": 1}

        # Requests sent to the old gateway: served until the drain, refused as draining after it;
        # a connection fails only once the old has committed and exits.
        for sent, ended, result, code in prober.results:
            at = (round(sent - drain_sent_wall, 3), round(ended - drain_sent_wall, 3))
            if ended < drain_sent_wall:
                assert result == 200, (at, result, code)
            elif isinstance(result, str):
                assert ended >= committing["written"], (at, result)
            elif result != 200:
                assert (result, code) == (503, "gateway_draining"), (at, result)
        assert any(r[2] == 503 for r in prober.results)

        assert sha256_of(node.exe) == node.next_sha
        version = subprocess.run([str(node.exe), "--version"], capture_output=True, text=True,
                                 timeout=60)
        assert version.stdout.strip() == f"gpu-zorvane-worker {NEXT_BUILD_ID}"

        # The replacement runs on as the node's worker and stops cleanly.
        os.kill(h.pid, signal.SIGTERM)
        _, wait_status = os.waitpid(h.pid, 0)
        assert os.waitstatus_to_exitcode(wait_status) == 0
    finally:
        for helper in (prober, watch):
            if helper:
                helper.stop()
        if wrk:
            wrk.proc.kill()
            wrk.proc.wait()
        proxy.close()
