#!/usr/bin/env python3
"""A stand-in inference engine for relay tests: plain HTTP/1.1 on 127.0.0.1, port printed first.

    sse_engine.py [-p PORT]     listens on PORT (as a launched engine does), else on a free port

GET|POST|... /echo...   answers 200 JSON {method, target, headers: [[name, value]...], body}
GET /status429          answers 429 with X-Engine: yes, Connection: x-hop, X-Hop: 1
GET /stream?n=N&ms=M    answers text/event-stream, chunked: N events "data: token-i", M ms apart
GET /hold               one event "data: first", then holds the stream open until the client
                        leaves (or 60 s)
GET /gated?n=N          N events "data: token-i", each sent only after one GET /release
GET /release            lets the next event of a gated stream go; 204
GET /health, /v1/models, /metrics   what a launch and a metrics scrape ask an engine
GET /vanish             answers 200, then closes its listener and drops every later request on
                        connections still open, while the process lives on (an engine gone from
                        its port but not yet reaped)
GET /endless?framing=F&mib=N   answers 200, chunked, with framing that never ends (F "extension":
                        a chunk-size line whose extensions run on; "trailer": a trailer field
                        that does), N MiB of it (64 by default) unless the client leaves first
"""
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endless_framing import MIB, send_endless  # noqa: E402

MODELS = b'{"object":"list","data":[{"id":"sse-model","object":"model"}]}'
METRICS = b"# TYPE sse_engine_up gauge\nsse_engine_up 1\n"
released = threading.Semaphore(0)
vanished = threading.Event()


class Engine(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _echo(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        out = json.dumps({
            "method": self.command,
            "target": self.path,
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def _chunk(self, data: bytes):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _plain(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _dispatch(self):
        if vanished.is_set():
            self.close_connection = True
            return
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/echo"):
            return self._echo()
        if path == "/health":
            return self._plain(200, b"ok")
        if path == "/v1/models":
            return self._plain(200, MODELS, "application/json")
        if path == "/metrics":
            return self._plain(200, METRICS)
        if path == "/release":
            released.release()
            return self._plain(204)
        if path == "/vanish":
            self.close_connection = True
            self._plain(200, b"gone")
            vanished.set()
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return
        if path == "/status429":
            self.send_response(429)
            self.send_header("X-Engine", "yes")
            self.send_header("Connection", "x-hop")
            self.send_header("X-Hop", "1")
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"busy")
            return
        if path == "/endless":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            self.connection.settimeout(30)
            send_endless(self.connection, query.get("framing", ["extension"])[0],
                         int(query.get("mib", ["64"])[0]) * MIB)
            self.close_connection = True
            return
        if path in ("/stream", "/hold", "/gated"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if path == "/hold":
                self._chunk(b"data: first\n\n")
                deadline = time.time() + 60
                while time.time() < deadline:
                    time.sleep(0.05)
                    self._chunk(b": keep-alive\n\n")
                return
            n = int(query.get("n", ["10"])[0])
            ms = int(query.get("ms", ["20"])[0])
            for i in range(n):
                if path == "/gated" and not released.acquire(timeout=60):
                    return
                self._chunk(b"data: token-%d\n\n" % i)
                if path == "/stream":
                    time.sleep(ms / 1000)
            self._chunk(b"")
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _dispatch

    def __getattr__(self, name):  # extension methods
        if name.startswith("do_"):
            return self._dispatch
        raise AttributeError(name)


def main():
    port = 0
    args = sys.argv[1:]
    for flag in ("-p", "--port"):
        if flag in args:
            port = int(args[args.index(flag) + 1])
    server = ThreadingHTTPServer(("127.0.0.1", port), Engine)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()
    # Vanished: the port is closed, the process stays until it is stopped.
    server.server_close()
    threading.Event().wait()


if __name__ == "__main__":
    main()
