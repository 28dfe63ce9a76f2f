"""The controller's HTTPS side as the worker's certificate renewal sees it: POST /renew.

An independent implementation for tests. It serves HTTPS on loopback with a chain from its own
test PKI (root -> intermediate -> server, root included so that the worker can find its pinned
CA), asks for a client certificate issued by that PKI, and answers /renew by signing the CSR of
the JSON body {"csr": PEM} with the intermediate: 200 {"certificate": PEM, "not_after": text}.
It also answers the enrollment endpoints: POST /enroll and /enroll/discovery sign the body's CSR
and reply 200 with the seven enrollment fields (the root as CA and its pin), and
/enroll/requests/<id>/claim signs the CSR of the last pending discovery request.

Tests script the answers. Each request takes the next answer of the queue; with the queue empty
the server signs. An answer is a JSON object with any of:

  status, reason      the status line (with "status" alone the reason is the standard phrase)
  sign                true: sign the CSR even though other keys are given (status 200 default)
  lifetime            seconds of validity of a signed certificate (server default otherwise)
  not_after           the expiry text returned instead of the real one
  omit                keys left out of the signed reply, e.g. ["not_after"]
  body                the body text (instead of a signed reply)
  body_size           a body of that many "x" bytes
  head_size           extra headers pad the response head to exactly this size, counted as
                      reason + 17 + sum(len(name) + len(value) + 4) over the headers
  content_length      the Content-Length declared, whatever is sent; a body shorter than
                      declared leaves the connection open until the client closes it
  chunked, chunk_size the body in chunked transfer coding (default chunks of 16 KiB)
  no_length           neither Content-Length nor chunked: the body ends when the connection
                      closes
  headers             extra [name, value] pairs
  delay               seconds to wait before answering
  silent              read the request, never answer, keep the connection open
  close               read the request and close the connection (cleanly) without answering
  repeat              use this answer this many times (default 1)
  worker_id, org_id, role, certificate, ca, spki_pin, not_after
                      replace that field of an enrollment reply
  pending             /enroll/discovery: 202 pending (pending_status, spki_pin override)
  claim, claim_reason a claim answered 202 with that status (and reason)

Run as a program (a GoogleTest starts it as a child process):

  python3 renew_server.py [--script FILE] [--client-auth required|optional|none] [--lifetime S]

It prints one JSON object per line on standard output. First
  {"event": "ready", "port": P, "pin": "<SPKI pin of the root>", "ca_pem": "<root PEM>"}
then for every request, once it has been read and before it is answered,
  {"event": "request", "method": ..., "path": ..., "headers": [[n, v], ...], "body": ...,
   "client_cert_pem": ... or null, "alpn": ..., "tls_version": ...,
   "csr_key_matches_client_cert": true/false/null}
Commands come as JSON lines on standard input:
  {"cmd": "script", "answers": [...]}               appends answers; reply {"event": "ok"}
  {"cmd": "sign", "csr": PEM, "lifetime": S}         reply {"event": "signed", "certificate":
                                                      PEM, "not_after": text}
  {"cmd": "quit"}                                    (end of input does the same)
--script FILE holds a JSON list of answers (or {"answers": [...]}) queued before start.

Imported from pytest, `RenewServer` runs the same server on a thread of its own.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import http
import json
import os
import ssl
import sys
import tempfile
import threading
from collections import deque
from pathlib import Path
from typing import Optional

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
except ImportError as exc:  # pragma: no cover - environment problem, reported plainly
    sys.stderr.write(f"renew_server.py needs python3-cryptography (apt-get install "
                     f"python3-cryptography): {exc}\n")
    sys.exit(3)

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pki as pki_mod  # noqa: E402  (tests/e2e/controller/pki.py)

DEFAULT_LIFETIME = 3600
MAX_REQUEST_HEAD = 64 * 1024
MAX_REQUEST_BODY = 1024 * 1024


def head_size(reason: str, headers: list[tuple[str, str]]) -> int:
    """The size of a response head as HTTP/1.1 writes it (status line and final CRLF: 17)."""
    return len(reason) + 17 + sum(len(n) + len(v) + 4 for n, v in headers)


def pad_headers(target: int, reason: str, headers: list[tuple[str, str]]) -> list[tuple[str, str]]:
    """Headers to add so that the head is exactly `target` bytes."""
    remaining = target - head_size(reason, headers)
    overhead = len("X-Pad-000000") + 4
    if remaining != 0 and remaining < overhead:
        raise ValueError(f"head_size {target} cannot be reached from {target - remaining}")
    pads = []
    i = 0
    while remaining > 0:
        value_len = min(remaining - overhead, 8192)
        rest = remaining - overhead - value_len
        if 0 < rest < overhead:  # leave room for one more whole header
            value_len -= overhead
        pads.append((f"X-Pad-{i:06d}", "p" * value_len))
        remaining -= overhead + value_len
        i += 1
    return pads


def standard_reason(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


class RenewServer:
    """The /renew endpoint on 127.0.0.1 with scripted answers.

    `events` receives every request record (dict); `on_event` is called with each emitted event.
    """

    def __init__(self, pki: Optional[pki_mod.Pki] = None, *, client_auth: str = "required",
                 lifetime: int = DEFAULT_LIFETIME, host: str = "127.0.0.1"):
        self.pki = pki or pki_mod.Pki.create()
        self.client_auth = client_auth
        self.lifetime = lifetime
        self.host = host
        self.port: Optional[int] = None
        self.answers: deque = deque()
        self.requests: list[dict] = []
        self.on_event = None
        self._lock = threading.Lock()
        self._server: Optional[asyncio.base_events.Server] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._open_writers: set = set()
        self._tasks: set = set()
        self._ssl = self._make_ssl_context()

    # ---- set-up ----

    @property
    def pin(self) -> str:
        return self.pki.root.pin

    @property
    def ca_pem(self) -> str:
        return self.pki.root.cert_pem

    def _make_ssl_context(self) -> ssl.SSLContext:
        server = self.pki.server(dns_names=("localhost",), ip_addresses=("127.0.0.1",))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        # The files are needed only while loading: gone at once, however the server later ends.
        with tempfile.TemporaryDirectory(prefix="renew-server-") as tmp:
            chain, key = self.pki.write_server_files(Path(tmp), server, with_root=True)
            ctx.load_cert_chain(chain, key)
        # A client offering h2 would get it; only http/1.1 must be offered.
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        if self.client_auth != "none":
            ctx.load_verify_locations(cadata=self.pki.root.cert_pem)
            ctx.verify_mode = (ssl.CERT_REQUIRED if self.client_auth == "required"
                               else ssl.CERT_OPTIONAL)
        return ctx

    def script(self, answers: list[dict]) -> None:
        with self._lock:
            for answer in answers:
                for _ in range(int(answer.get("repeat", 1))):
                    self.answers.append(answer)

    def sign(self, csr_pem: str, lifetime: Optional[int] = None) -> tuple[str, str]:
        """A client certificate (leaf + intermediate PEM) for the CSR's key and its expiry text."""
        seconds = self.lifetime if lifetime is None else int(lifetime)
        not_after = pki_mod.now() + datetime.timedelta(seconds=seconds)
        leaf = self.pki.sign_csr(csr_pem, not_after)
        return leaf + self.pki.intermediate.cert_pem, pki_mod.expiry_text(not_after)

    async def start_async(self) -> None:
        self._server = await asyncio.start_server(self._handle, self.host, 0, ssl=self._ssl)
        self.port = self._server.sockets[0].getsockname()[1]

    async def stop_async(self) -> None:
        if self._server:
            self._server.close()
            for writer in list(self._open_writers):
                writer.transport.abort()
            tasks = list(self._tasks)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            await self._server.wait_closed()

    # Running on a thread of its own (pytest).
    def start(self) -> "RenewServer":
        started = threading.Event()

        def run():
            self._loop = asyncio.new_event_loop()
            self._loop.run_until_complete(self.start_async())
            started.set()
            self._loop.run_forever()
            self._loop.run_until_complete(self.stop_async())
            self._loop.close()

        self._thread = threading.Thread(target=run, name="renew-server", daemon=True)
        self._thread.start()
        started.wait(30)
        return self

    def stop(self) -> None:
        if self._loop and self._thread:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(30)

    def __enter__(self) -> "RenewServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # ---- serving ----

    def _emit(self, event: dict) -> None:
        if event.get("event") == "request":
            self.requests.append(event)
        if self.on_event:
            self.on_event(event)

    def _next_answer(self) -> dict:
        with self._lock:
            return self.answers.popleft() if self.answers else {}

    async def _handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._open_writers.add(writer)
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            while True:
                request = await self._read_request(reader, writer)
                if request is None:
                    return
                self._emit(request)
                keep = await self._answer(request, self._next_answer(), reader, writer)
                if not keep:
                    return
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError, ValueError):
            return
        finally:
            self._open_writers.discard(writer)
            self._tasks.discard(task)
            writer.transport.abort()

    async def _read_request(self, reader, writer) -> Optional[dict]:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.LimitOverrunError:
            return None
        except asyncio.IncompleteReadError:
            return None
        if len(head) > MAX_REQUEST_HEAD:
            return None
        lines = head.decode("latin-1").split("\r\n")
        method, path, _version = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                headers.append([name.strip(), value.strip()])
        length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
        if length > MAX_REQUEST_BODY:
            return None
        body = await reader.readexactly(length) if length else b""

        ssl_object = writer.get_extra_info("ssl_object")
        der = ssl_object.getpeercert(binary_form=True) if ssl_object else None
        client_cert = x509.load_der_x509_certificate(der) if der else None
        record = {
            "event": "request",
            "method": method,
            "path": path,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
            "client_cert_pem": pki_mod.cert_pem(client_cert) if client_cert else None,
            "alpn": ssl_object.selected_alpn_protocol() if ssl_object else None,
            "tls_version": ssl_object.version() if ssl_object else None,
            "csr_key_matches_client_cert": None,
        }
        csr_pem = self._csr_of(body)
        if csr_pem and client_cert:
            try:
                csr = x509.load_pem_x509_csr(csr_pem.encode())
                record["csr_key_matches_client_cert"] = (
                    _spki(csr.public_key()) == _spki(client_cert.public_key()))
            except ValueError:
                record["csr_key_matches_client_cert"] = False
        return record

    @staticmethod
    def _csr_of(body: bytes) -> Optional[str]:
        try:
            doc = json.loads(body)
        except ValueError:
            return None
        csr = doc.get("csr") if isinstance(doc, dict) else None
        return csr if isinstance(csr, str) else None

    def _signed_reply(self, request: dict, answer: dict) -> tuple[int, bytes]:
        path = request["path"]
        if request["method"] != "POST":
            return 404, b'{"error":"not found"}'
        if path == "/renew":
            return self._renew_reply(request, answer)
        if path == "/enroll":
            return self._enroll_reply(self._csr_of(request["body"].encode()), answer)
        if path == "/enroll/discovery":
            csr = self._csr_of(request["body"].encode())
            if answer.get("pending"):
                self._pending_csr = csr
                reply = {"request_id": "req-1", "claim_secret": "secret-1",
                         "status": answer.get("pending_status", "pending"),
                         "expires_at": "2099-01-01T00:00:00Z",
                         "spki_pin": answer.get("spki_pin", self.pin)}
                return 202, json.dumps(reply).encode()
            return self._enroll_reply(csr, answer)
        if path.startswith("/enroll/requests/") and path.endswith("/claim"):
            if "claim" in answer:
                reply = {"status": answer["claim"]}
                if "claim_reason" in answer:
                    reply["reason"] = answer["claim_reason"]
                return 202, json.dumps(reply).encode()
            return self._enroll_reply(getattr(self, "_pending_csr", None), answer)
        return 404, b'{"error":"not found"}'

    def _renew_reply(self, request: dict, answer: dict) -> tuple[int, bytes]:
        csr = self._csr_of(request["body"].encode())
        if csr is None:
            return 400, b'{"error":"body must be {\\"csr\\": PEM}"}'
        try:
            certificate, not_after = self.sign(csr, answer.get("lifetime"))
        except ValueError as exc:
            return 400, json.dumps({"error": f"bad CSR: {exc}"}).encode()
        reply = {"certificate": answer.get("certificate", certificate),
                 "not_after": answer.get("not_after", not_after)}
        for key in answer.get("omit", []):
            reply.pop(key, None)
        return 200, json.dumps(reply).encode()

    ENROLL_KEYS = ("worker_id", "org_id", "role", "certificate", "ca", "spki_pin", "not_after")

    def _enroll_reply(self, csr: Optional[str], answer: dict) -> tuple[int, bytes]:
        """A completed enrollment: the CSR signed, the CA and its pin; answer keys override."""
        if csr is None:
            return 400, b'{"error":"no csr"}'
        try:
            certificate, not_after = self.sign(csr, answer.get("lifetime"))
        except ValueError as exc:
            return 400, json.dumps({"error": f"bad CSR: {exc}"}).encode()
        reply = {"worker_id": "worker-enrolled-1", "org_id": "org-test", "role": "worker",
                 "certificate": certificate, "ca": self.ca_pem, "spki_pin": self.pin,
                 "not_after": not_after}
        for key in self.ENROLL_KEYS:
            if key in answer:
                reply[key] = answer[key]
        for key in answer.get("omit", []):
            reply.pop(key, None)
        return 200, json.dumps(reply).encode()

    async def _answer(self, request: dict, answer: dict, reader, writer) -> bool:
        """Writes the answer; returns whether the connection stays usable."""
        if answer.get("delay"):
            await asyncio.sleep(float(answer["delay"]))
        if answer.get("silent"):
            await reader.read()  # until the client gives up
            return False
        if answer.get("close"):
            writer.close()  # with a TLS close_notify: a clean end before any answer
            await writer.wait_closed()
            return False

        if "body" in answer:
            status, body = int(answer.get("status", 200)), answer["body"].encode()
        elif "body_size" in answer:
            status, body = int(answer.get("status", 200)), b"x" * int(answer["body_size"])
        elif "status" in answer and not answer.get("sign"):
            status, body = int(answer["status"]), b""
        else:
            status, body = self._signed_reply(request, answer)
            status = int(answer.get("status", status))
        reason = answer.get("reason", standard_reason(status))

        headers = [("Content-Type", "application/json")]
        headers += [(n, v) for n, v in answer.get("headers", [])]
        chunked = bool(answer.get("chunked"))
        no_length = bool(answer.get("no_length"))
        declared = answer.get("content_length")
        if chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        elif no_length:
            headers.append(("Connection", "close"))
        else:
            headers.append(("Content-Length", str(len(body) if declared is None else declared)))
        if "head_size" in answer:
            headers += pad_headers(int(answer["head_size"]), reason, headers)

        head = f"HTTP/1.1 {status} {reason}\r\n" if reason else f"HTTP/1.1 {status} \r\n"
        head += "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        writer.write(head.encode("latin-1"))
        if chunked:
            size = int(answer.get("chunk_size", 16 * 1024))
            for i in range(0, len(body), size):
                piece = body[i:i + size]
                writer.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                await writer.drain()
            writer.write(b"0\r\n\r\n")
        else:
            writer.write(body)
        await writer.drain()
        if no_length:
            return False
        if declared is not None and int(declared) > len(body):
            await reader.read()  # the client reads on until it gives up
            return False
        return True


def _spki(public_key) -> bytes:
    return public_key.public_bytes(serialization.Encoding.DER,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)


# ---- child-process mode ----

def _write_line(obj: dict) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def _load_script(path: str) -> list[dict]:
    doc = json.loads(Path(path).read_text())
    return doc["answers"] if isinstance(doc, dict) else doc


async def _main(args) -> None:
    server = RenewServer(client_auth=args.client_auth, lifetime=args.lifetime)
    if args.script:
        server.script(_load_script(args.script))
    server.on_event = _write_line
    await server.start_async()
    _write_line({"event": "ready", "port": server.port, "pin": server.pin,
                 "ca_pem": server.ca_pem})

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=16 * 1024 * 1024)  # commands carry whole bodies
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break  # the test is gone
        if not line.strip():
            continue
        command = json.loads(line)
        cmd = command.get("cmd")
        if cmd == "script":
            server.script(command.get("answers", []))
            _write_line({"event": "ok"})
        elif cmd == "sign":
            certificate, not_after = server.sign(command["csr"], command.get("lifetime"))
            _write_line({"event": "signed", "certificate": certificate, "not_after": not_after})
        elif cmd == "quit":
            break
        else:
            _write_line({"event": "error", "text": f"unknown command {cmd!r}"})
    await server.stop_async()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", help="JSON file with the answers to queue")
    parser.add_argument("--client-auth", choices=("required", "optional", "none"),
                        default="required")
    parser.add_argument("--lifetime", type=int, default=DEFAULT_LIFETIME,
                        help="seconds of validity of signed certificates")
    args = parser.parse_args()
    try:
        asyncio.run(_main(args))
    except KeyboardInterrupt:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
