#!/usr/bin/python3
"""The test controller: the controller's WebSocket endpoint /ws/worker over mutual TLS.

An independent implementation of the controller's side for tests: Python `ssl` for TLS, the Sans-I/O
WebSocket protocol of `websockets` (10.x) for framing, `cryptography` (through pki.py) for a CA and
an intermediate made at start. A worker connects with a client certificate issued by that
intermediate; anything else fails the TLS handshake.

Tests script it in two ways:
- a script given at start (JSON) says how each connection is answered:
      {"rcvbuf": 65536,                     # receive buffer of accepted sockets (small: stalls early)
       "connections": [                     # the n-th connection uses the n-th entry (the last repeats)
         {"status": 101,                    # anything else refuses the upgrade with that status
          "endless_refusal": false,         # true: a chunked refusal whose first chunk-size line's
                                            # extensions never end (64 MiB, or until the worker leaves);
                                            # "trailer": one whose trailer field never ends
          "steps": [ ... ]}]}               # steps run right after the upgrade
- steps sent while it runs: one JSON object per line on standard input (subprocess) or
  Controller.act() (in-process); they apply to the latest open connection, or to "conn": n.

Steps (one key names the action; "id" asks for an {"event": "ack", "id": ...} once done):
  {"send_text": "..."}              {"send_binary_hex": "00ff"}       {"send_ping": "payload"}
  {"close": {"code": 4401, "reason": "revoked"}}    {"close": {}}  (no code)
  {"send_frame": {"opcode": "text", "fin": true, "length": N, "payload": M}}
        a raw frame header announcing N bytes, followed by M (default N) bytes of "a"
  {"stop_reading": true}   {"resume_reading": true}   {"drop": true} (closes TCP, no close frame)
  {"blast": {"count": N, "size": S}}   N text frames of S bytes, written as fast as possible
  {"blast": {"count": N, "text": T}}   the same with T as every frame's text
  {"wait_frames": {"count": N, "opcode": "text"}}   until the connection has received N such frames
  {"report": true}                  the ack carries the connection's counters

Events (JSON lines on standard output, or Controller.next_event()):
  {"event": "listening", "port", "pin", "url", "identity_dir"}
  {"event": "connected", "conn", "path", "headers": [[name, value], ...], "sni", "alpn", "client_cn"}
  {"event": "refused", "conn", "status"}
  {"event": "frame", "conn", "opcode", "fin", "size", "text" (text frames up to 1 MiB),
   "data_hex" (other frames up to 125 bytes), "close_code", "close_reason"}
  {"event": "protocol_error", "conn", "text"}     the worker broke the protocol
  {"event": "disconnected", "conn"}
  {"event": "ack", "id", ...}   {"event": "error", "id", "text"}
With --quiet no frame events are printed (frames are still counted; see "report").

Enrollment (--enroll): the same port also answers the controller's HTTPS enrollment endpoints,
without a client certificate (a WebSocket upgrade still needs one):
  POST /enroll                 the body's token must be the controller's enrollment token
                               (`enroll_token`, also in the "listening" event); signs the CSR
  POST /enroll/discovery       by --enrollment-mode: approval -> 202 pending, automatic -> signed,
                               disabled -> 403; --discovery-blocked: 403 discovery_ip_blocked
  POST /enroll/requests/<id>/claim   first claim 202 {"status": "approved"}, then signed (200)
Events: {"event": "enroll_request", "path", "status"}.
LAN announce (--announce-port P): a UDP socket on --announce-host (default 127.0.0.1) port P
answers every query of --cluster with an announce of this controller's port, pin and mode;
{"event": "query", "directed_to"} for each query answered.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import datetime
import hashlib
import http
import json
import os
import queue
import time
import socket
import ssl
import struct
import sys
import tempfile
import threading
from pathlib import Path
from typing import Callable, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pki  # noqa: E402
from renew_server import RenewServer  # noqa: E402
from websockets.frames import Close, Frame, Opcode  # noqa: E402
from websockets.http11 import Request  # noqa: E402
from websockets.server import ServerConnection  # noqa: E402

OPCODES = {"cont": 0, "text": 1, "binary": 2, "close": 8, "ping": 9, "pong": 10}
OPCODE_NAMES = {v: k for k, v in OPCODES.items()}
TEXT_EVENT_LIMIT = 1 << 20


def frame_header(opcode: int, length: int, fin: bool = True) -> bytes:
    """An unmasked (server-to-client) frame header announcing `length` payload bytes."""
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        return struct.pack("!BB", first, length)
    if length < 1 << 16:
        return struct.pack("!BBH", first, 126, length)
    return struct.pack("!BBQ", first, 127, length)


class WorkerConnection:
    """One worker connection: the upgrade, the read loop, and the scripted steps."""

    def __init__(self, ctl: "Controller", number: int, reader: asyncio.StreamReader,
                 writer: asyncio.StreamWriter, spec: dict):
        self.ctl = ctl
        self.number = number
        self.reader = reader
        self.writer = writer
        self.spec = spec
        self.proto = ServerConnection(max_size=None)
        self.reading = asyncio.Event()
        self.reading.set()
        self.open = False
        self.counts: dict[str, int] = {}
        self.bytes = 0
        self.changed = asyncio.Event()
        # Steps that write run one at a time, in the order they came: a frame written in pieces
        # must not have another step's bytes in the middle.
        self.write_lock = asyncio.Lock()

    def emit(self, event: dict) -> None:
        event.setdefault("conn", self.number)
        self.ctl.emit(event)

    async def flush(self) -> None:
        end = False
        for data in self.proto.data_to_send():
            if data:
                self.writer.write(data)
            else:
                end = True  # the protocol is done with the connection (TLS cannot half-close)
        await self.writer.drain()
        if end:
            self.writer.close()

    async def run(self) -> None:
        try:
            await self.handshake()
            if self.open:
                steps = asyncio.ensure_future(self.run_steps(self.spec.get("steps", [])))
                await self.read_loop()
                steps.cancel()
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
            pass
        finally:
            self.open = False
            self.changed.set()
            self.writer.close()
            if self.number:
                self.emit({"event": "disconnected"})
            self.ctl.forget(self)

    async def handshake(self) -> None:
        head = b""
        while self.ctl.enroll and b"\r\n\r\n" not in head and len(head) < 65536:
            data = await self.reader.read(65536)
            if not data:
                return
            head += data
        if head.startswith(b"POST "):
            await self.serve_enrollment(head)
            return
        self.ctl.accepted += 1
        self.number = self.ctl.accepted
        self.spec = self.ctl.spec_for(self.number)
        if self.ctl.enroll and not self.writer.get_extra_info("peercert"):
            self.writer.write(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
                              b"Connection: close\r\n\r\n")
            await self.writer.drain()
            self.emit({"event": "refused", "status": 401})
            return
        if head:
            self.proto.receive_data(head)
        while True:
            events = self.proto.events_received()
            if events:
                break
            data = await self.reader.read(65536)
            if not data:
                return
            self.proto.receive_data(data)
        request = events[0]
        assert isinstance(request, Request)
        status = int(self.spec.get("status", 101))
        if status != 101 and self.spec.get("endless_refusal"):
            self.emit({"event": "refused", "status": status})
            opening = "0\r\nX-Endless: " if self.spec["endless_refusal"] == "trailer" else "1;"
            self.writer.write(f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}\r\n"
                              f"Transfer-Encoding: chunked\r\n\r\n{opening}".encode())
            for _ in range(1024):
                self.writer.write(b"a" * 65536)
                await self.writer.drain()
            return
        if status != 101:
            response = self.proto.reject(http.HTTPStatus(status), "refused by test script\n")
            self.proto.send_response(response)
            await self.flush()
            self.emit({"event": "refused", "status": status})
            return
        response = self.proto.accept(request)
        self.proto.send_response(response)
        await self.flush()
        if response.status_code != 101:
            self.emit({"event": "refused", "status": response.status_code,
                       "text": str(self.proto.handshake_exc)})
            return
        ssl_object = self.writer.get_extra_info("ssl_object")
        peer = self.writer.get_extra_info("peercert") or {}
        client_cn = None
        for rdn in peer.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    client_cn = value
        self.open = True
        self.ctl.opened(self)
        self.emit({
            "event": "connected",
            "path": request.path,
            "headers": [[k, v] for k, v in request.headers.raw_items()],
            "sni": self.ctl.sni_seen.pop(id(ssl_object), None),
            "alpn": ssl_object.selected_alpn_protocol() if ssl_object else None,
            "client_cn": client_cn,
        })
        # Frames that came with the request.
        await self.handle(events[1:])

    async def serve_enrollment(self, data: bytes) -> None:
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if length > 1 << 20:
            return
        while len(body) < length:
            more = await self.reader.read(length - len(body))
            if not more:
                return
            body += more
        status, reply = self.ctl.enrollment_reply(method, path, body[:length])
        reason = http.HTTPStatus(status).phrase
        self.writer.write(f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {len(reply)}\r\nConnection: close\r\n\r\n"
                          .encode() + reply)
        await self.writer.drain()
        self.emit({"event": "enroll_request", "path": path, "status": status})

    async def read_loop(self) -> None:
        while True:
            await self.reading.wait()
            try:
                data = await self.reader.read(1 << 20)
            except (ConnectionError, ssl.SSLError):
                data = b""
            if not data:
                if not self.proto.eof_sent:
                    self.proto.receive_eof()
                    await self.flush()
                return
            self.proto.receive_data(data)
            await self.handle(self.proto.events_received())
            if self.proto.parser_exc is not None:
                self.emit({"event": "protocol_error", "text": str(self.proto.parser_exc)})
                return

    async def handle(self, events) -> None:
        for frame in events:
            if not isinstance(frame, Frame):
                continue
            name = OPCODE_NAMES.get(int(frame.opcode), str(int(frame.opcode)))
            self.counts[name] = self.counts.get(name, 0) + 1
            self.bytes += len(frame.data)
            if not self.ctl.quiet:
                event = {"event": "frame", "opcode": name, "fin": frame.fin,
                         "size": len(frame.data)}
                if frame.opcode == Opcode.TEXT and len(frame.data) <= TEXT_EVENT_LIMIT:
                    event["text"] = frame.data.decode("utf-8", "replace")
                elif len(frame.data) <= 125:
                    event["data_hex"] = frame.data.hex()
                else:
                    event["sha256"] = hashlib.sha256(frame.data).hexdigest()
                if frame.opcode == Opcode.CLOSE:
                    close = Close.parse(frame.data)
                    event["close_code"] = close.code
                    event["close_reason"] = close.reason
                self.emit(event)
            if frame.opcode == Opcode.TEXT and self.ctl.grant_refresh is not None:
                self.answer_grant_refresh(frame.data)
            if frame.opcode == Opcode.TEXT and self.ctl.eviction_advice is not None:
                self.answer_eviction_advice(frame.data)
        self.changed.set()
        await self.flush()

    def answer_grant_refresh(self, data: bytes) -> None:
        """Answers worker:transfer_grant_refresh_request from the controller's table: the
        source node id (or "*") gives a fresh grant, or {"error": text}."""
        try:
            message = json.loads(data)
        except ValueError:
            return
        if not isinstance(message, dict) or message.get("type") != "worker:transfer_grant_refresh_request":
            return
        payload = message.get("payload") or {}
        table = self.ctl.grant_refresh
        answer = table.get(payload.get("sourceNodeId"), table.get("*"))
        if answer is None:
            return
        reply = {"requestId": payload.get("requestId")}
        if isinstance(answer, dict):
            reply["error"] = answer["error"]
        else:
            reply["grant"] = answer
        self.emit({"event": "grant_refresh", "request": payload, "reply": reply})
        self.proto.send_text(json.dumps({"type": "cmd:transfer_grant_refresh_response",
                                         "payload": reply,
                                         "timestamp": int(time.time() * 1000)}).encode())

    def answer_eviction_advice(self, data: bytes) -> None:
        try:
            message = json.loads(data)
        except ValueError:
            return
        if not isinstance(message, dict) or message.get("type") != "worker:eviction_advice_request":
            return
        payload = message.get("payload") or {}
        reply = {"requestId": payload.get("requestId"), "allowed": self.ctl.eviction_advice}
        self.emit({"event": "eviction_advice", "request": payload, "reply": reply})
        self.proto.send_text(json.dumps({"type": "cmd:eviction_advice_response", "payload": reply,
                                         "timestamp": int(time.time() * 1000)}).encode())

    async def run_steps(self, steps: list) -> None:
        for step in steps:
            await self.perform(step)

    async def perform(self, step: dict) -> dict:
        """Runs one step; returns what the acknowledgement carries."""
        if "wait_frames" in step or "report" in step:
            await self.observe(step)
        else:
            async with self.write_lock:
                await self.act(step)
                await self.flush()
        return {"counts": dict(self.counts), "bytes": self.bytes}

    async def observe(self, step: dict) -> None:
        if "wait_frames" in step:
            spec = step["wait_frames"]
            name = spec.get("opcode", "text")
            while self.counts.get(name, 0) < int(spec["count"]):
                if not self.open:
                    raise RuntimeError("connection closed while waiting for frames")
                self.changed.clear()
                await self.changed.wait()

    async def act(self, step: dict) -> None:
        if "send_text" in step:
            self.proto.send_text(step["send_text"].encode())
        elif "send_binary_hex" in step:
            self.proto.send_binary(bytes.fromhex(step["send_binary_hex"]))
        elif "send_ping" in step:
            self.proto.send_ping(step["send_ping"].encode())
        elif "close" in step:
            spec = step["close"] or {}
            self.proto.send_close(spec.get("code"), spec.get("reason", ""))
        elif "send_frame" in step:
            spec = step["send_frame"]
            opcode = spec.get("opcode", "text")
            opcode = OPCODES[opcode] if isinstance(opcode, str) else int(opcode)
            length = int(spec["length"])
            payload = int(spec.get("payload", length))
            self.writer.write(frame_header(opcode, length, spec.get("fin", True)))
            chunk = b"a" * min(payload, 1 << 20)
            left = payload
            while left > 0:
                self.writer.write(chunk[:left])
                left -= len(chunk)
                await self.writer.drain()
        elif "stop_reading" in step:
            self.reading.clear()
        elif "resume_reading" in step:
            self.reading.set()
        elif "drop" in step:
            transport = self.writer.transport
            transport.abort()
        elif "blast" in step:
            spec = step["blast"]
            body = spec["text"].encode() if "text" in spec else b"x" * int(spec["size"])
            frame = frame_header(OPCODES["text"], len(body)) + body
            count = int(spec["count"])
            batch = max(1, (1 << 20) // len(frame))
            sent = 0
            while sent < count:
                n = min(batch, count - sent)
                self.writer.write(frame * n)
                sent += n
                await self.writer.drain()
        else:
            raise ValueError(f"unknown step {step!r}")


class Controller:
    """The endpoint. In-process: start() runs it on a thread of its own; subprocess: main()."""

    def __init__(self, *, script: Optional[dict] = None, identity_dir: Optional[Path] = None,
                 worker_id: str = "worker-test-1", host: str = "127.0.0.1", port: int = 0,
                 key_kind: str = "ec", quiet: bool = False,
                 emit: Optional[Callable[[dict], None]] = None, enroll: bool = False,
                 enrollment_mode: str = "approval", announce_port: Optional[int] = None,
                 announce_host: str = "127.0.0.1", cluster: str = "default",
                 discovery_blocked: bool = False, grant_refresh: Optional[dict] = None,
                 eviction_advice: Optional[list] = None):
        self.script = script or {}
        # Source node id (or "*") -> the fresh grant, or {"error": text}; None: requests go
        # unanswered.
        self.grant_refresh = grant_refresh
        # The models every worker:eviction_advice_request is allowed to evict ({"hfRepo", and
        # optionally "revision"}); None: requests go unanswered.
        self.eviction_advice = eviction_advice
        self.host = host
        self.requested_port = port
        self.quiet = quiet
        self.worker_id = worker_id
        self.pki = pki.Pki.create(key_kind)
        self.server_cert = self.pki.server()
        self.client_cert = self.pki.client(worker_id)
        self.identity_dir = Path(identity_dir) if identity_dir else None
        self.events: "queue.Queue[dict]" = queue.Queue()
        self._emit = emit or self.events.put
        self.sni_seen: dict[int, Optional[str]] = {}
        self.connections: list[WorkerConnection] = []
        self.accepted = 0
        self.port = 0
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self._server = None
        self._thread: Optional[threading.Thread] = None
        self.enroll = enroll
        self.enrollment_mode = enrollment_mode
        self.announce_port = announce_port
        self.announce_host = announce_host
        self.cluster = cluster
        self.discovery_blocked = discovery_blocked
        self.enroll_token = ("zorv_enrl_" + base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
                             + "_" + self.pin
                             if enroll else None)
        self._signer = RenewServer(self.pki, client_auth="none") if enroll else None
        self._pending_csr: Optional[str] = None
        self._claims = 0

    # ---- properties a test uses ----

    @property
    def pin(self) -> str:
        return self.pki.root.pin

    @property
    def url(self) -> str:
        return f"wss://{self.host}:{self.port}/ws/worker"

    @property
    def ca_pem(self) -> str:
        return self.pki.root.cert_pem

    def emit(self, event: dict) -> None:
        self._emit(event)

    # ---- serving ----

    def ssl_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # The files are needed only while loading: gone at once, however the controller ends.
        with tempfile.TemporaryDirectory(prefix="zorv-test-controller-") as files:
            chain, key = self.pki.write_server_files(Path(files), self.server_cert)
            ctx.load_cert_chain(chain, key)
        # With enrollment, requests without a certificate reach the enrollment endpoints; the
        # upgrade still refuses them.
        ctx.verify_mode = ssl.CERT_OPTIONAL if self.enroll else ssl.CERT_REQUIRED
        # No TLS 1.3 session tickets: the worker does not resume sessions, and with tickets asyncio
        # answered a request that came right behind the client's Finished some 40 ms late.
        ctx.num_tickets = 0
        ctx.load_verify_locations(cadata=self.pki.root.cert_pem)
        # Offered so that a client's own ALPN list would show; the worker offers none.
        ctx.set_alpn_protocols(["http/1.1"])

        def remember_sni(ssl_object, server_name, _ctx):
            self.sni_seen[id(ssl_object)] = server_name

        ctx.sni_callback = remember_sni
        return ctx

    def enrollment_reply(self, method: str, path: str, body: bytes) -> tuple[int, bytes]:
        """The answer of an enrollment endpoint (status, JSON body)."""
        def error(status: int, code: str) -> tuple[int, bytes]:
            return status, json.dumps({"error": {"code": code}}).encode()

        try:
            doc = json.loads(body)
        except ValueError:
            return error(400, "bad_json")
        csr = doc.get("csr") if isinstance(doc, dict) else None
        signed = {"worker_id": self.worker_id}
        if method != "POST":
            return error(405, "method")
        if path == "/enroll":
            if doc.get("token") != self.enroll_token:
                return error(401, "invalid_token")
            return self._signer._enroll_reply(csr, signed)
        if path == "/enroll/discovery":
            if self.discovery_blocked:
                return error(403, "discovery_ip_blocked")
            if self.enrollment_mode == "automatic":
                return self._signer._enroll_reply(csr, signed)
            if self.enrollment_mode == "approval":
                self._pending_csr = csr
                return 202, json.dumps({"request_id": "req-1", "claim_secret": "secret-1",
                                        "status": "pending", "expires_at": "2099-01-01T00:00:00Z",
                                        "spki_pin": self.pin}).encode()
            return error(403, "discovery_enrollment_disabled")
        if path == "/enroll/requests/req-1/claim":
            if doc.get("claim_secret") != "secret-1" or self._pending_csr is None:
                return error(403, "bad_claim")
            self._claims += 1
            if self._claims == 1:
                return 202, json.dumps({"status": "approved", "reason": None}).encode()
            return self._signer._enroll_reply(self._pending_csr, signed)
        return error(404, "not_found")

    def announce(self) -> bytes:
        return json.dumps({"v": 2, "kind": "gpuzorvane.announce", "cluster": self.cluster,
                           "host": self.host, "mtls_port": self.port, "spki_pin": self.pin,
                           "enrollment_mode": self.enrollment_mode,
                           "enrollment_expires_at": None}).encode()

    def write_identity(self) -> None:
        """The worker's identity directory in its plain-file form."""
        d = self.identity_dir
        d.mkdir(parents=True, exist_ok=True)
        d.chmod(0o700)
        not_after = self.client_cert.cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
        meta = {
            "worker_id": self.worker_id,
            "org_id": "org-test",
            "role": "worker",
            "not_after": pki.expiry_text(not_after),
            "spki_pin": self.pin,
            "controller_url": self.url,
        }
        files = {
            "identity.json": json.dumps(meta, indent=2),
            "key.pem": self.client_cert.key_pem,
            "cert.pem": self.client_cert.cert_pem + self.pki.intermediate.cert_pem,
            "ca.pem": self.pki.root.cert_pem,
        }
        for name, text in files.items():
            path = d / name
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(text)
            path.chmod(0o600)

    def spec_for(self, number: int) -> dict:
        specs = self.script.get("connections") or [{}]
        return specs[min(number, len(specs)) - 1]

    async def serve(self) -> None:
        self.loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if "rcvbuf" in self.script:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(self.script["rcvbuf"]))
        sock.bind((self.host, self.requested_port))
        self._server = await asyncio.start_server(self._accept, sock=sock,
                                                  ssl=self.ssl_context(), limit=1 << 20)
        self.port = self._server.sockets[0].getsockname()[1]
        if self.identity_dir:
            self.write_identity()
        if self.announce_port is not None:
            ctl = self

            class Announcer(asyncio.DatagramProtocol):
                def connection_made(self, transport):
                    self.transport = transport

                def datagram_received(self, data, addr):
                    try:
                        query = json.loads(data)
                    except ValueError:
                        return
                    if (not isinstance(query, dict) or query.get("v") != 2
                            or query.get("kind") != "gpuzorvane.query"
                            or query.get("cluster") != ctl.cluster):
                        return
                    self.transport.sendto(ctl.announce(), addr)
                    ctl.emit({"event": "query", "directed_to": query.get("directed_to")})

            self._udp, _ = await self.loop.create_datagram_endpoint(
                Announcer, local_addr=(self.announce_host, self.announce_port),
                allow_broadcast=True, reuse_port=True)
        self.emit({"event": "listening", "port": self.port, "pin": self.pin, "url": self.url,
                   "identity_dir": str(self.identity_dir) if self.identity_dir else None,
                   "enroll_token": self.enroll_token})

    async def _accept(self, reader, writer) -> None:
        # Numbered once it is known to be a WebSocket connection: enrollment requests on the same
        # port take no number and no scripted entry.
        conn = WorkerConnection(self, 0, reader, writer, {})
        await conn.run()

    def opened(self, conn: WorkerConnection) -> None:
        self.connections.append(conn)

    def forget(self, conn: WorkerConnection) -> None:
        if conn in self.connections:
            self.connections.remove(conn)

    async def perform(self, step: dict) -> None:
        step_id = step.get("id")
        try:
            conn = None
            if "conn" in step:
                conn = next((c for c in self.connections if c.number == step["conn"]), None)
            elif self.connections:
                conn = self.connections[-1]
            if conn is None:
                raise RuntimeError("no open connection")
            extra = await conn.perform({k: v for k, v in step.items() if k not in ("id", "conn")})
            if step_id is not None:
                self.emit({"event": "ack", "id": step_id, "conn": conn.number, **extra})
        except Exception as exc:  # reported to the test, which decides
            self.emit({"event": "error", "id": step_id, "text": f"{type(exc).__name__}: {exc}"})

    async def close(self) -> None:
        if self._server:
            self._server.close()
        for conn in list(self.connections):
            conn.writer.transport.abort()

    # ---- in-process use (pytest) ----

    def start(self) -> "Controller":
        ready = threading.Event()

        def run():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            loop.run_until_complete(self.serve())
            ready.set()
            loop.run_forever()

        self._thread = threading.Thread(target=run, name="test-controller", daemon=True)
        self._thread.start()
        ready.wait(30)
        first = self.events.get(timeout=1)  # the "listening" event
        assert first["event"] == "listening", first
        return self

    def act(self, step: dict, timeout: float = 30) -> None:
        asyncio.run_coroutine_threadsafe(self.perform(step), self.loop).result(timeout)

    def next_event(self, timeout: float = 30) -> dict:
        return self.events.get(timeout=timeout)

    def stop(self) -> None:
        if self.loop:
            asyncio.run_coroutine_threadsafe(self.close(), self.loop).result(10)
            self.loop.call_soon_threadsafe(self.loop.stop)
        if self._thread:
            self._thread.join(10)


# ---- subprocess use ----

def _print_event(event: dict) -> None:
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


async def _main_async(args) -> None:
    script = {}
    if args.script:
        text = Path(args.script[1:]).read_text() if args.script.startswith("@") else args.script
        script = json.loads(text)
    ctl = Controller(script=script, identity_dir=args.identity_dir, worker_id=args.worker_id,
                     host=args.host, port=args.port, key_kind=args.key_kind, quiet=args.quiet,
                     emit=_print_event, enroll=args.enroll, enrollment_mode=args.enrollment_mode,
                     announce_port=args.announce_port, announce_host=args.announce_host,
                     cluster=args.cluster, discovery_blocked=args.discovery_blocked)
    await ctl.serve()
    loop = asyncio.get_running_loop()
    stdin = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    pending = set()
    while True:
        line = await stdin.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            step = json.loads(line)
        except json.JSONDecodeError as exc:
            _print_event({"event": "error", "id": None, "text": f"bad step: {exc}"})
            continue
        if step.get("quit"):
            break
        task = asyncio.ensure_future(ctl.perform(step))
        pending.add(task)
        task.add_done_callback(pending.discard)
    await ctl.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--identity-dir", type=Path, help="write the worker's identity here")
    parser.add_argument("--worker-id", default="worker-test-1")
    parser.add_argument("--script", help="JSON text, or @file")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--key-kind", choices=("ec", "rsa"), default="ec")
    parser.add_argument("--quiet", action="store_true", help="no frame events")
    parser.add_argument("--enroll", action="store_true", help="serve the enrollment endpoints")
    parser.add_argument("--enrollment-mode", choices=("disabled", "approval", "automatic"),
                        default="approval")
    parser.add_argument("--announce-port", type=int, help="answer LAN discovery queries here")
    parser.add_argument("--announce-host", default="127.0.0.1")
    parser.add_argument("--cluster", default="default")
    parser.add_argument("--discovery-blocked", action="store_true",
                        help="refuse /enroll/discovery with discovery_ip_blocked")
    args = parser.parse_args()
    asyncio.run(_main_async(args))


if __name__ == "__main__":
    main()
