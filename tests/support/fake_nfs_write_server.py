#!/usr/bin/env python3
"""The fake RPC server of fake_rpc_server.py with the write side of NFS v3 for the upload fault
cases: CREATE, WRITE and COMMIT over its flat in-memory directory, and FSSTAT.

Usage: fake_nfs_write_server.py CONFIG_JSON
Configuration keys besides those of fake_rpc_server.py (all optional):
  write_accept     largest count one WRITE reply accepts (default everything sent)
  write_committed  the committed level of WRITE replies: 0 UNSTABLE, 1 DATA_SYNC, 2 FILE_SYNC
                   (default 2)
  write_zero       every WRITE reply accepts 0 bytes
  write_log        path: one JSON line per WRITE ({"offset", "count", "stable"}) and COMMIT
                   ({"commit": true, "offset", "count"})
  write_hold       [held, release]: two FIFOs; each WRITE, before it is carried out, writes a line
                   to `held` and waits for a byte on `release`
  fsstat_abytes    abytes of FSSTAT replies (default 1 TiB; tbytes and fbytes are the same)
  fsstat_status    status of FSSTAT replies (default 0)
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_rpc_server as base  # noqa: E402

NFS = base.NFS
p32, p64, popaque = base.p32, base.p64, base.popaque
EMPTY_WCC = p32(0) + p32(0)


class WriteServer(base.FakeRpcServer):
    def write_log(self, entry):
        path = self.config.get("write_log")
        if path:
            with self.lock, open(path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def answer(self, prog, proc, x):
        if prog != NFS or proc not in (7, 8, 18, 21):
            return super().answer(prog, proc, x)
        cfg, tree = self.config, self.tree
        if proc == 18:  # FSSTAT
            status = cfg.get("fsstat_status", 0)
            if status:
                return p32(status) + p32(0)
            space = cfg.get("fsstat_abytes", 1 << 40)
            return p32(0) + p32(0) + p64(space) * 3 + p64(1000) * 3 + p32(0)
        if proc == 8:  # CREATE
            x.opaque()
            name = x.opaque().decode()
            if name not in tree.files:
                tree.files[name] = b""
                tree.names = sorted(tree.files) + sorted(tree.dirs)
            handle = b"fh:" + name.encode()
            return p32(0) + p32(1) + popaque(handle) + p32(0) + EMPTY_WCC
        if proc == 7:  # WRITE
            handle, offset, count, stable = x.opaque(), x.u64(), x.u32(), x.u32()
            data = x.opaque()
            self.write_log({"offset": offset, "count": count, "stable": stable})
            if "write_hold" in cfg:
                held, release = cfg["write_hold"]
                with open(held, "w") as f:
                    f.write("held\n")
                with open(release, "rb") as f:
                    f.read(1)
            accepted = 0 if cfg.get("write_zero") else min(len(data), cfg.get("write_accept", len(data)))
            name = handle[3:].decode()
            with self.lock:
                held = bytearray(tree.files.get(name, b""))
                if len(held) < offset:
                    held.extend(b"\0" * (offset - len(held)))
                held[offset:offset + accepted] = data[:accepted]
                tree.files[name] = bytes(held)
            committed = cfg.get("write_committed", 2)
            return p32(0) + EMPTY_WCC + p32(accepted) + p32(committed) + b"verifier"
        # COMMIT
        x.opaque()
        offset, count = x.u64(), x.u32()
        self.write_log({"commit": True, "offset": offset, "count": count})
        return p32(0) + EMPTY_WCC + b"verifier"


def main():
    config = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    server = WriteServer(config)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
