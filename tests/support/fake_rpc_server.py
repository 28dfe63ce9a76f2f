#!/usr/bin/env python3
"""A small ONC RPC server over TCP for the NFS client's fault cases: it answers the portmapper,
MOUNT v3 and NFS v3 on one port, over a flat directory of files held in memory, and misbehaves as
its configuration says.

Usage: fake_rpc_server.py CONFIG_JSON
Prints "port <n>" on stdout once it listens on 127.0.0.1, then serves until killed.

Configuration keys (all optional):
  files            {name: text}: regular files of the root directory
  dirs             [name]: empty directories of the root directory
  unregistered     [program]: GETPORT answers 0 for these programs
  prog_unavail     [program]: calls to these programs get PROG_UNAVAIL
  prog_mismatch    [program]: calls to these programs get PROG_MISMATCH (4..4)
  silent           [[program, procedure]]: calls never answered
  fsinfo_rtmax     rtmax (and wtmax) of FSINFO (default 65536)
  fsinfo_status    status of FSINFO (default 0)
  read_chunk       largest data of one READ reply (the end of file still sets eof)
  read_zero_from   READs at or past this offset return no data and no eof
  readdir_page     entries per READDIRPLUS page (default all)
  readdir_stuck    every READDIRPLUS page is empty, keeps the cookie and has no eof
  log              path: one JSON line per call (program, version, procedure, credential,
                   source port)
"""
import json
import socket
import socketserver
import struct
import sys
import threading

PMAP, MOUNT, NFS = 100000, 100005, 100003
ROOT_HANDLE = b"root-handle"


class Xdr:
    def __init__(self, data=b""):
        self.data, self.pos = data, 0

    def u32(self):
        (v,) = struct.unpack_from(">I", self.data, self.pos)
        self.pos += 4
        return v

    def u64(self):
        (v,) = struct.unpack_from(">Q", self.data, self.pos)
        self.pos += 8
        return v

    def opaque(self):
        n = self.u32()
        v = self.data[self.pos:self.pos + n]
        self.pos += (n + 3) & ~3
        return v

    def fixed(self, n):
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v


def p32(v):
    return struct.pack(">I", v)


def p64(v):
    return struct.pack(">Q", v)


def popaque(b):
    return p32(len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


class Tree:
    def __init__(self, config):
        self.files = {k: v.encode() for k, v in config.get("files", {}).items()}
        self.dirs = list(config.get("dirs", []))
        self.names = sorted(self.files) + sorted(self.dirs)

    def kind(self, name):
        return 2 if name in self.dirs else 1

    def fattr(self, handle):
        name = handle[3:].decode() if handle.startswith(b"fh:") else None
        if name is None or handle == ROOT_HANDLE:
            kind, size, fileid = 2, 4096, 1
        else:
            kind = self.kind(name)
            size = 4096 if kind == 2 else len(self.files.get(name, b""))
            fileid = 100 + self.names.index(name)
        mode = 0o755 if kind == 2 else 0o644
        return (p32(kind) + p32(mode) + p32(1) + p32(0) + p32(0) + p64(size) + p64(size) +
                p32(0) + p32(0) + p64(1) + p64(fileid) + p32(0) * 6)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        sock = self.request
        buf = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while len(buf) >= 4:
                (mark,) = struct.unpack(">I", buf[:4])
                size = mark & 0x7FFFFFFF
                if len(buf) < 4 + size:
                    break
                record, buf = buf[4:4 + size], buf[4 + size:]
                reply = server.dispatch(record, self.client_address)
                if reply is not None:
                    sock.sendall(p32(0x80000000 | len(reply)) + reply)


class FakeRpcServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, config):
        super().__init__(("127.0.0.1", 0), Handler)
        self.config = config
        self.tree = Tree(config)
        self.lock = threading.Lock()

    def log(self, entry):
        path = self.config.get("log")
        if not path:
            return
        with self.lock, open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def dispatch(self, record, client):
        x = Xdr(record)
        xid, mtype = x.u32(), x.u32()
        if mtype != 0:
            return None
        x.u32()  # rpc version
        prog, vers, proc = x.u32(), x.u32(), x.u32()
        flavor, body = x.u32(), x.opaque()
        x.u32(), x.opaque()  # verifier
        cred = {"flavor": flavor}
        if flavor == 1:
            c = Xdr(body)
            cred.update(stamp=c.u32(), machine=c.opaque().decode("latin-1"), uid=c.u32(),
                        gid=c.u32())
            cred["gids"] = [c.u32() for _ in range(c.u32())]
        self.log({"program": prog, "version": vers, "procedure": proc, "credential": cred,
                  "source_port": client[1]})
        head = p32(xid) + p32(1) + p32(0) + p32(0) + p32(0)
        if [prog, proc] in self.config.get("silent", []):
            return None
        if prog in self.config.get("prog_unavail", []):
            return head + p32(1)
        if prog in self.config.get("prog_mismatch", []):
            return head + p32(2) + p32(4) + p32(4)
        body = self.answer(prog, proc, x)
        if body is None:
            return head + p32(3)  # PROC_UNAVAIL
        return head + p32(0) + body

    def answer(self, prog, proc, x):
        cfg, tree = self.config, self.tree
        if prog == PMAP and proc == 3:  # GETPORT
            wanted = x.u32()
            port = 0 if wanted in cfg.get("unregistered", []) else self.server_address[1]
            return p32(port)
        if prog == MOUNT:
            if proc == 0:
                return b""
            if proc == 1:  # MNT
                x.opaque()
                return p32(0) + popaque(ROOT_HANDLE) + p32(1) + p32(1)
            if proc == 3:  # UMNT
                return b""
            return None
        if prog != NFS:
            return None
        if proc == 0:
            return b""
        if proc == 1:  # GETATTR
            return p32(0) + tree.fattr(x.opaque())
        if proc == 3:  # LOOKUP
            directory, name = x.opaque(), x.opaque().decode()
            if directory != ROOT_HANDLE or (name not in tree.files and name not in tree.dirs):
                return p32(2) + p32(0)
            handle = b"fh:" + name.encode()
            return p32(0) + popaque(handle) + p32(1) + tree.fattr(handle) + p32(0)
        if proc == 6:  # READ
            handle, offset, count = x.opaque(), x.u64(), x.u32()
            data = tree.files.get(handle[3:].decode(), b"")
            if offset >= cfg.get("read_zero_from", 1 << 62):
                return p32(0) + p32(0) + p32(0) + p32(0) + popaque(b"")
            count = min(count, cfg.get("read_chunk", count))
            piece = data[offset:offset + count]
            eof = 1 if offset + len(piece) >= len(data) else 0
            return p32(0) + p32(0) + p32(len(piece)) + p32(eof) + popaque(piece)
        if proc == 17:  # READDIRPLUS
            x.opaque()
            cookie = x.u64()
            verifier = x.fixed(8)
            if cfg.get("readdir_stuck"):
                return p32(0) + p32(0) + verifier + p32(0) + p32(0)
            names = tree.names
            page = cfg.get("readdir_page", len(names) + 1)
            chosen = names[cookie:cookie + page]
            out = p32(0) + p32(0) + b"cookieve"
            for i, name in enumerate(chosen):
                handle = b"fh:" + name.encode()
                out += (p32(1) + p64(100 + cookie + i) + popaque(name.encode()) +
                        p64(cookie + i + 1) + p32(1) + tree.fattr(handle) + p32(1) +
                        popaque(handle))
            eof = 1 if cookie + len(chosen) >= len(names) else 0
            return out + p32(0) + p32(eof)
        if proc == 19:  # FSINFO
            x.opaque()
            status = cfg.get("fsinfo_status", 0)
            if status:
                return p32(status) + p32(0)
            t = cfg.get("fsinfo_rtmax", 65536)
            return (p32(0) + p32(0) + p32(t) + p32(t) + p32(4096) + p32(t) + p32(t) +
                    p32(4096) + p32(4096) + p64(1 << 40) + p32(0) + p32(1) + p32(0x1b))
        return None


def main():
    config = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    server = FakeRpcServer(config)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
