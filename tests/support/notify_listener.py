#!/usr/bin/env python3
"""A stand-in for systemd's notification socket, for tests.

    notify_listener.py ADDRESS MODE LOG

Binds a Unix datagram socket at ADDRESS (a path, or "@name" for the abstract namespace), prints
"ready" and then receives datagrams until it is killed. Each datagram is appended to LOG as one
JSON line {"text": ..., "fds": N} and flushed before the descriptors passed with it are handled,
by MODE:

    close  closes them (systemd's acknowledgement of a barrier)
    keep   keeps them open (a barrier that is never acknowledged)
    write  writes one byte into each, then closes it
"""
import array
import json
import os
import socket
import sys


def main():
    address, mode, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("\0" + address[1:] if address.startswith("@") else address)
    kept = []
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    with open(log_path, "a") as log:
        while True:
            data, ancdata, _flags, _addr = sock.recvmsg(65536, socket.CMSG_SPACE(16 * 4))
            fds = array.array("i")
            for level, kind, payload in ancdata:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
            log.write(json.dumps({"text": data.decode("utf-8", "replace"), "fds": len(fds)}) + "\n")
            log.flush()
            for fd in fds:
                if mode == "keep":
                    kept.append(fd)
                    continue
                if mode == "write":
                    os.write(fd, b"x")
                os.close(fd)


if __name__ == "__main__":
    main()
