#!/usr/bin/env python3
"""A hostile NFSv3 origin built on fake_rpc_server.py: it serves a tree of directories, files and
links held in memory, and misbehaves the way a compromised origin can. A directory may name one
entry twice (a link first, then a directory of the same name), list fresh entries page after page
without an end, and a file may grow between one listing and the next.

Usage: hostile_nfs_server.py CONFIG_JSON
Prints "port <n>" on stdout once it listens on 127.0.0.1, then serves until killed.

Configuration keys besides those of fake_rpc_server.py (all optional):
  tree         the root directory: a list of entries [name, kind, value], in listing order:
                 ["n", "file", "text"]                 a regular file holding the text
                 ["n", "file", {"size": s}]            s bytes of b"z"
                 ["n", "file", {"grow": [s1, s2, ...]}]
                     s1 bytes until the second listing of its directory, s2 from then on, ...
                 ["n", "file", {"size": s, "getattr_size": g}]
                     listed and read as s bytes, while GETATTR reports g (it changed meanwhile)
                 ["n", "dir", [entries]]               a directory
                 ["n", "link", "target"]               a symbolic link
                 ["n", "endless", {"page": p}]          a directory that lists p fresh files per
                                                       page, for ever, never at its end
               LOOKUP finds the first entry of a name.
  page         entries per READDIRPLUS page of ordinary directories (default all)
  lying_reply  [procedure]: NFS calls of these procedures get a reply whose verifier claims
               15 MB that are not there (libnfs 4.0 reads past the record's end on it)
  calls_log    path: one JSON line per NFS call ({"procedure", "handle"})
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_rpc_server as base  # noqa: E402

NFS = base.NFS
p32, p64, popaque = base.p32, base.p64, base.popaque
REG, DIR, LNK = 1, 2, 5


class Node:
    def __init__(self, ident, name, kind, value, parent):
        self.id, self.name, self.kind, self.value, self.parent = ident, name, kind, value, parent
        self.children = []
        self.listings = 0  # READDIRPLUS calls at cookie 0 (directories)

    @property
    def handle(self):
        return base.ROOT_HANDLE if self.id == 0 else b"n:%d" % self.id

    def ftype(self):
        return {"file": REG, "link": LNK}.get(self.kind, DIR)

    def size(self, for_getattr=False):
        if self.kind == "link":
            return len(self.value.encode())
        if self.kind != "file":
            return 4096
        v = self.value
        if isinstance(v, str):
            return len(v.encode())
        if for_getattr and "getattr_size" in v:
            return v["getattr_size"]
        if "grow" in v:
            seen = max(self.parent.listings, 1)
            return v["grow"][min(seen, len(v["grow"])) - 1]
        return v["size"]

    def data(self):
        v = self.value
        if isinstance(v, str):
            return v.encode()
        return None  # generated: b"z" * size


def fattr(kind, size, fileid):
    mode = 0o755 if kind == DIR else (0o777 if kind == LNK else 0o644)
    return (p32(kind) + p32(mode) + p32(1) + p32(0) + p32(0) + p64(size) + p64(size) +
            p32(0) + p32(0) + p64(1) + p64(fileid) + p32(0) * 6)


class HostileServer(base.FakeRpcServer):
    def __init__(self, config):
        super().__init__(config)
        self.nodes = {}
        self.root = self.add(0, "", "dir", config.get("tree", []), None)

    def add(self, ident, name, kind, value, parent):
        node = Node(ident, name, kind, value, parent)
        self.nodes[node.handle] = node
        if kind == "dir":
            for child_name, child_kind, child_value in value:
                child = self.add(len(self.nodes) + 1000, child_name, child_kind, child_value, node)
                node.children.append(child)
        return node

    def dispatch(self, record, client):
        reply = super().dispatch(record, client)
        x = base.Xdr(record)
        xid, _, _, prog, _, proc = (x.u32() for _ in range(6))
        if reply is not None and prog == NFS and proc in self.config.get("lying_reply", []):
            return p32(xid) + p32(1) + p32(0) + p32(0) + p32(0x00EC0000) + p32(0) * 8
        return reply

    def node_attr(self, node, for_getattr=False):
        return fattr(node.ftype(), node.size(for_getattr), 100 + node.id)

    def log_call(self, proc, handle):
        path = self.config.get("calls_log")
        if path:
            with self.lock, open(path, "a") as f:
                f.write(json.dumps({"procedure": proc, "handle": handle.decode("latin-1")}) + "\n")

    def answer(self, prog, proc, x):
        if prog != NFS or proc not in (1, 3, 5, 6, 17):
            return super().answer(prog, proc, x)
        handle = x.opaque()
        self.log_call(proc, handle)
        node = self.nodes.get(handle)
        if node is None:
            return p32(70) + p32(0)  # NFS3ERR_STALE
        if proc == 1:  # GETATTR
            return p32(0) + self.node_attr(node, for_getattr=True)
        if proc == 3:  # LOOKUP
            name = x.opaque().decode("utf-8", "replace")
            found = next((c for c in node.children if c.name == name), None)
            if found is None:
                return p32(2) + p32(0)
            return p32(0) + popaque(found.handle) + p32(1) + self.node_attr(found) + p32(0)
        if proc == 5:  # READLINK
            if node.kind != "link":
                return p32(22) + p32(0)  # NFS3ERR_INVAL
            return p32(0) + p32(0) + popaque(node.value.encode())
        if proc == 6:  # READ
            offset, count = x.u64(), x.u32()
            size = node.size()
            data = node.data()
            n = max(0, min(count, size - offset))
            piece = data[offset:offset + n] if data is not None else b"z" * n
            eof = 1 if offset + n >= size else 0
            return p32(0) + p32(0) + p32(len(piece)) + p32(eof) + popaque(piece)
        # READDIRPLUS
        cookie = x.u64()
        verifier = x.fixed(8)
        if cookie == 0:
            with self.lock:
                node.listings += 1
        out = p32(0) + p32(0) + (verifier if cookie else b"cookieve")
        if node.kind == "endless":
            page = node.value.get("page", 100)
            for i in range(page):
                c = cookie + i + 1
                name = ("e%012d" % c).encode()
                fh = b"e:%d" % c
                out += (p32(1) + p64(10_000_000 + c) + popaque(name) + p64(c) + p32(1) +
                        fattr(REG, 0, 10_000_000 + c) + p32(1) + popaque(fh))
            return out + p32(0) + p32(0)  # no end
        children = node.children
        page = self.config.get("page", len(children) + 1)
        chosen = children[cookie:cookie + page]
        for i, child in enumerate(chosen):
            out += (p32(1) + p64(100 + child.id) + popaque(child.name.encode()) +
                    p64(cookie + i + 1) + p32(1) + self.node_attr(child) + p32(1) +
                    popaque(child.handle))
        eof = 1 if cookie + len(chosen) >= len(children) else 0
        return out + p32(0) + p32(eof)


def main():
    config = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    server = HostileServer(config)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
