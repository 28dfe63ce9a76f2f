#!/usr/bin/python3
"""A Docker Engine API proxy for tests: a Unix socket that passes every request through to the real
daemon, except where a test overrides a path.

In Python tests (tests/support on sys.path):

    from docker_api_proxy import DockerApiProxy
    proxy = DockerApiProxy(tmp_path / "docker.sock").start()     # upstream /var/run/docker.sock
    env["DOCKER_HOST"] = proxy.docker_host                       # "unix://..."
    proxy.override("GET", r"/containers/[^/]+/json", patch={"State": {"OOMKilled": True}})
    ...
    proxy.stop()

From other tests, as a child process: `docker_api_proxy.py LISTEN [--upstream SOCKET]` prints
"listening" on its first line once the socket accepts and runs until it is killed; the same
controls are then requests to the proxy's own socket, under /_proxy/ (JSON bodies and answers;
tests/support/docker_api_proxy.h wraps them for C++ tests):

    POST /_proxy/override   {"method", "path", and one action; "times"}  -> {"id"}
    POST /_proxy/clear      removes every override
    POST /_proxy/drop       closes every connection passing through (the daemon "restarted")
    GET  /_proxy/requests   [{"method", "path", "query"}, ...] in arrival order
    GET  /_proxy/open       {"open": connections of clients open now, "closed": ended so far}

Overrides. `method` (None/absent: any) and `path` (a regular expression that must match the whole
path, query left out; the daemon's "/v1.NN" version prefix is removed before matching) select the
requests; the newest matching override wins; "times" N applies it to the next N requests only.
One action each:

    respond={"status": 409, "body": {...} or "text"}   answered here, the daemon is not asked
                                                        (start errors, 409 conflicts, /info)
    patch={...}     the daemon's JSON answer with these members merged in, recursively (an
                    inspect's State or HostConfig.DeviceRequests, say)
    stall=True      the request is read and never answered; the connection stays open until the
                    client closes it (or drop)

Requests are recorded after the version prefix is removed. Each client connection carries one
request (the upstream request is sent with "Connection: close").
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import sys
import threading
import time
from pathlib import Path
from typing import Optional

VERSION_PREFIX = re.compile(r"^/v[0-9]+\.[0-9]+(?=/)")
REASONS = {200: "OK", 201: "Created", 204: "No Content", 304: "Not Modified",
           400: "Bad Request", 404: "Not Found", 409: "Conflict",
           500: "Internal Server Error", 503: "Service Unavailable"}


def merge(into, patch):
    """`patch` merged into `into`, recursively for objects."""
    if not isinstance(into, dict) or not isinstance(patch, dict):
        return patch
    out = dict(into)
    for k, v in patch.items():
        out[k] = merge(out.get(k), v)
    return out


class _Override:
    def __init__(self, ident, spec):
        self.id = ident
        self.method = spec.get("method")
        self.path = re.compile(spec["path"])
        self.respond = spec.get("respond")
        self.patch = spec.get("patch")
        self.stall = bool(spec.get("stall"))
        self.times = spec.get("times")

    def matches(self, method, path):
        return (self.method is None or self.method == method) and self.path.fullmatch(path)


async def _read_body(reader, headers):
    """The body of a message whose head gave `headers` (lower-case names); None: until EOF."""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size_line = await reader.readuntil(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                # Trailers, up to the empty line.
                while (await reader.readuntil(b"\r\n")) != b"\r\n":
                    pass
                return body
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    if "content-length" in headers:
        return await reader.readexactly(int(headers["content-length"]))
    return None


def _parse_head(raw: bytes):
    lines = raw.decode("latin-1").split("\r\n")
    first = lines[0]
    headers = {}
    order = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
        order.append((name.strip(), value.strip()))
    return first, headers, order


class DockerApiProxy:
    def __init__(self, path, upstream="/var/run/docker.sock"):
        self.path = str(path)
        self.upstream = upstream
        self._lock = threading.Lock()
        self._overrides: list[_Override] = []
        self._next_id = 1
        self._requests: list[dict] = []
        self._open: set = set()  # (client writer, upstream writer or None)
        self._closed = 0
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._server = None
        self._thread: Optional[threading.Thread] = None

    # ---- in-process use ----

    @property
    def docker_host(self) -> str:
        return "unix://" + self.path

    def start(self) -> "DockerApiProxy":
        ready = threading.Event()
        failure = []

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(self._serve())
            except Exception as e:  # noqa: BLE001 - reported to the starting thread
                failure.append(e)
                ready.set()
                return
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="docker-api-proxy", daemon=True)
        self._thread.start()
        ready.wait(30)
        if failure:
            raise failure[0]
        return self

    def stop(self):
        if self._loop is None:
            return

        async def shut():
            if self._server is not None:
                self._server.close()
            self._drop_all()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shut(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop = None
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def override(self, method, path, *, respond=None, patch=None, stall=False, times=None) -> int:
        spec = {"method": method, "path": path, "times": times}
        if respond is not None:
            spec["respond"] = respond
        if patch is not None:
            spec["patch"] = patch
        if stall:
            spec["stall"] = True
        return self._add_override(spec)

    def clear(self):
        with self._lock:
            self._overrides.clear()

    def requests(self) -> list[dict]:
        with self._lock:
            return list(self._requests)

    def open_connections(self) -> int:
        with self._lock:
            return len(self._open)

    def closed_connections(self) -> int:
        with self._lock:
            return self._closed

    def drop(self):
        """Closes every connection passing through now, as a restarting daemon would."""
        asyncio.run_coroutine_threadsafe(self._drop_async(), self._loop).result(10)

    def wait(self, predicate, timeout=30, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            got = predicate()
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} not seen within {timeout}s; requests: "
                                     f"{self.requests()[-20:]}")
            time.sleep(0.05)

    # ---- the server ----

    def _add_override(self, spec) -> int:
        with self._lock:
            ident = self._next_id
            self._next_id += 1
            self._overrides.append(_Override(ident, spec))
            return ident

    def _take_override(self, method, path) -> Optional[_Override]:
        with self._lock:
            for o in reversed(self._overrides):
                if o.matches(method, path):
                    if o.times is not None:
                        o.times -= 1
                        if o.times <= 0:
                            self._overrides.remove(o)
                    return o
        return None

    async def _serve(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self._server = await asyncio.start_unix_server(self._handle, path=self.path,
                                                       limit=1 << 20)

    async def _drop_async(self):
        self._drop_all()

    def _drop_all(self):
        with self._lock:
            entries = list(self._open)
        for client, upstream in entries:
            client.close()
            if upstream is not None:
                upstream.close()

    async def _handle(self, reader, writer):
        current = (writer, None)
        with self._lock:
            self._open.add(current)
        try:
            try:
                raw = await reader.readuntil(b"\r\n\r\n")
            except (asyncio.IncompleteReadError, ConnectionError):
                return
            first, headers, order = _parse_head(raw)
            method, target, _ = first.split(" ", 2)
            body = await _read_body(reader, headers) or b""
            path, _, query = target.partition("?")
            if path.startswith("/_proxy/"):
                await self._control(writer, method, path, body)
                return
            bare = VERSION_PREFIX.sub("", path)
            with self._lock:
                self._requests.append({"method": method, "path": bare, "query": query})
            o = self._take_override(method, bare)
            if o is not None and o.stall:
                # Until the client gives up (or a drop closes us).
                while await reader.read(65536):
                    pass
                return
            if o is not None and o.respond is not None:
                payload = o.respond.get("body", {"message": "overridden by the test"})
                data = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
                await self._answer(writer, int(o.respond.get("status", 200)), data)
                return
            up_reader, up_writer = await asyncio.open_unix_connection(self.upstream,
                                                                      limit=1 << 20)
            with self._lock:
                self._open.discard(current)
                current = (writer, up_writer)
                self._open.add(current)
            head = f"{first}\r\n"
            for name, value in order:
                if name.lower() not in ("connection", "content-length", "transfer-encoding"):
                    head += f"{name}: {value}\r\n"
            head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
            up_writer.write(head.encode("latin-1") + body)
            await up_writer.drain()
            if o is not None and o.patch is not None:
                await self._patched(up_reader, writer, o.patch)
            else:
                await self._pipe(reader, writer, up_reader, up_writer)
            up_writer.close()
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            pass
        finally:
            with self._lock:
                self._open.discard(current)
                self._closed += 1
            writer.close()

    async def _pipe(self, reader, writer, up_reader, up_writer):
        """Bytes both ways until either side ends; then both are closed."""
        async def copy(src, dst):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        return
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, OSError):
                return

        down = asyncio.ensure_future(copy(up_reader, writer))
        up = asyncio.ensure_future(copy(reader, up_writer))
        await asyncio.wait([down, up], return_when=asyncio.FIRST_COMPLETED)
        for t in (down, up):
            t.cancel()
        up_writer.close()
        writer.close()

    async def _patched(self, up_reader, writer, patch):
        raw = await up_reader.readuntil(b"\r\n\r\n")
        first, headers, _ = _parse_head(raw)
        status = int(first.split(" ")[1])
        body = await _read_body(up_reader, headers)
        if body is None:
            body = await up_reader.read()
        if 200 <= status < 300:
            body = json.dumps(merge(json.loads(body), patch)).encode()
        await self._answer(writer, status, body)

    async def _answer(self, writer, status, data: bytes):
        writer.write((f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
                      f"Connection: close\r\n\r\n").encode() + data)
        await writer.drain()

    async def _control(self, writer, method, path, body):
        out = {}
        if path == "/_proxy/override" and method == "POST":
            out = {"id": self._add_override(json.loads(body))}
        elif path == "/_proxy/clear" and method == "POST":
            self.clear()
        elif path == "/_proxy/drop" and method == "POST":
            self._drop_all()
        elif path == "/_proxy/requests":
            out = self.requests()
        elif path == "/_proxy/open":
            with self._lock:
                # This control connection is not counted.
                out = {"open": len(self._open) - 1, "closed": self._closed}
        else:
            await self._answer(writer, 404, b'{"message": "no such proxy control"}')
            return
        await self._answer(writer, 200, json.dumps(out).encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("listen")
    parser.add_argument("--upstream", default="/var/run/docker.sock")
    args = parser.parse_args()
    proxy = DockerApiProxy(Path(args.listen), args.upstream).start()
    print("listening", flush=True)
    # Until the parent stops us (SIGTERM or SIGKILL); the socket file is the parent's to remove.
    threading.Event().wait()
    proxy.stop()


if __name__ == "__main__":
    main()
