#!/usr/bin/python3
"""A file server with faults for download tests.

Serves the files of ROOT at /<options>/<name>, where <options> is "ok" or a comma-separated list:
  norange        answer 200 with the whole file whatever the Range header says
  throttle=N:V   the first N requests of this path get 429 with "Retry-After: V" (V "none": no header)
  auth=TOKEN     anything but "Authorization: Bearer TOKEN" gets 401
  cut=K          every body stops after K bytes (the declared length stays) and the connection closes
  extra          one byte more than the file (declared)
  status=CODE    always CODE, no body
  delay=MS       wait MS milliseconds before answering
  stall          send the head, then nothing for 30 s
  halfstall      send half of every body, then nothing for 10 minutes with the connection open
  drip=N         send every body at N bytes a second
  chunked        the body in chunked transfer coding (no Content-Length)
  eof            the body delimited by the end of the connection (no Content-Length)
GET /_stats gives {"maxInflight": the most requests answered at once}.
GET /_log gives the requests seen so far as JSON lines {"path", "range", "auth"}.
Prints the port on its first line.
"""
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]
LOCK = threading.Lock()
LOG = []
COUNTS = {}
INFLIGHT = [0, 0]  # now, most


def parse_options(text):
    opts = {}
    if text == "ok":
        return opts
    for item in text.split(","):
        key, _, value = item.partition("=")
        opts[key] = value
    return opts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def finish_plain(self, code, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        if self.path == "/_stats":
            with LOCK:
                body = json.dumps({"maxInflight": INFLIGHT[1]}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        with LOCK:
            INFLIGHT[0] += 1
            INFLIGHT[1] = max(INFLIGHT[1], INFLIGHT[0])
        try:
            self.serve()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up on a slow body
        finally:
            with LOCK:
                INFLIGHT[0] -= 1

    def serve(self):
        if self.path == "/_log":
            with LOCK:
                body = "".join(json.dumps(e) + "\n" for e in LOG).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        parts = self.path.split("/", 2)
        if len(parts) != 3:
            return self.finish_plain(404)
        opts = parse_options(parts[1])
        name = urllib.parse.unquote(parts[2])
        rng = self.headers.get("Range")
        auth = self.headers.get("Authorization")
        with LOCK:
            LOG.append({"path": self.path, "range": rng, "auth": auth})
            COUNTS[self.path] = COUNTS.get(self.path, 0) + 1
            count = COUNTS[self.path]
        if "delay" in opts:
            time.sleep(int(opts["delay"]) / 1000.0)
        if "status" in opts:
            return self.finish_plain(int(opts["status"]))
        if "auth" in opts and auth != "Bearer " + opts["auth"]:
            return self.finish_plain(401)
        if "throttle" in opts:
            n, _, v = opts["throttle"].partition(":")
            if count <= int(n):
                return self.finish_plain(429, [] if v == "none" else [("Retry-After", v)])
        path = os.path.join(ROOT, name)
        if not os.path.isfile(path):
            return self.finish_plain(404)
        size = os.path.getsize(path)
        start, end, code = 0, size, 200
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng or "")
        if rng and "norange" not in opts:
            if not m or int(m.group(1)) >= size:
                return self.finish_plain(416)
            start = int(m.group(1))
            end = min(size, int(m.group(2)) + 1) if m.group(2) else size
            code = 206
        length = end - start + (1 if "extra" in opts else 0)
        self.send_response(code)
        if "chunked" in opts:
            self.send_header("Transfer-Encoding", "chunked")
        elif "eof" not in opts:
            self.send_header("Content-Length", str(length))
        if code == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
        self.send_header("Connection", "close")
        self.end_headers()
        if "stall" in opts:
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
            return
        limit = int(opts["cut"]) if "cut" in opts else None
        if "halfstall" in opts:
            limit = (end - start) // 2
        drip = int(opts["drip"]) if "drip" in opts else None
        sent = 0
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start
            while left > 0:
                chunk = f.read(min(left, drip or (1 << 20)))
                if not chunk:
                    break
                if limit is not None and sent + len(chunk) > limit:
                    chunk = chunk[: limit - sent]
                if "chunked" in opts:
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                else:
                    self.wfile.write(chunk)
                sent += len(chunk)
                left -= len(chunk)
                if limit is not None and sent >= limit:
                    if "halfstall" in opts:
                        self.wfile.flush()
                        time.sleep(600)
                    self.close_connection = True
                    return
                if drip:
                    self.wfile.flush()
                    time.sleep(1)
        if "extra" in opts:
            self.wfile.write(b"1\r\nx\r\n" if "chunked" in opts else b"x")
        if "chunked" in opts:
            self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
