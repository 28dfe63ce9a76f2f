#!/usr/bin/env python3
"""A stand-in inference engine for relay tests: plain HTTP/1.1 on 127.0.0.1, port printed first.

GET|POST|... /echo...   answers 200 JSON {method, target, headers: [[name, value]...], body}
GET /status429          answers 429 with X-Engine: yes, Connection: x-hop, X-Hop: 1
GET /stream?n=N&ms=M    answers text/event-stream, chunked: N events "data: token-i", M ms apart
GET /hold               one event "data: first", then holds the stream open until the client
                        leaves (or 60 s)
"""
import json
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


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

    def _dispatch(self):
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/echo"):
            return self._echo()
        if path == "/status429":
            self.send_response(429)
            self.send_header("X-Engine", "yes")
            self.send_header("Connection", "x-hop")
            self.send_header("X-Hop", "1")
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"busy")
            return
        if path in ("/stream", "/hold"):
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
                self._chunk(b"data: token-%d\n\n" % i)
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
    server = ThreadingHTTPServer(("127.0.0.1", 0), Engine)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
