#!/usr/bin/env python3
"""The other generation of a hand-over, played by a small independent process for tests.

    handover_peer.py node-lock LOCK_PATH [--record RUNTIME_DIR --generation G --token T
                                          --gateway-port P --digest SHA256 [--expires-in-ms MS]
                                          [--state S]]
        Takes the exclusive flock of the node lock (creating it 0644), writes its pid into it,
        optionally writes a hand-over record naming itself as the old generation (pid and start
        ticks), prints "ready <pid> <start ticks>" and holds the lock until its standard input
        ends (or a line "exit" arrives); then it exits, which releases the lock.

    handover_peer.py state-lock RUNTIME_DIR [--set-state S]
        Takes the exclusive flock of worker-handover.state.lock (created 0600), prints "locked",
        waits for one line on standard input, then (with --set-state) rewrites the record's state
        in place of a generation that changed it meanwhile, prints "released" and exits.

Every line printed is flushed at once, so a test can read it through a pipe.
"""
import argparse
import fcntl
import json
import os
import sys
import time

RECORD = "worker-handover.json"
STATE_LOCK = "worker-handover.state.lock"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def start_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 1:].split()[19])


def write_record(path, record):
    """Publishes the record the way the worker does: a private temporary sibling, renamed."""
    tmp = os.path.join(os.path.dirname(path), f".{RECORD}.{os.getpid()}.peer.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(record, separators=(",", ":")))
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, 0o600)
    os.rename(tmp, path)


def wait_for_exit_line():
    for line in sys.stdin:
        if line.strip() == "exit":
            return


def node_lock(args):
    os.makedirs(os.path.dirname(args.lock_path), exist_ok=True)
    fd = os.open(args.lock_path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.ftruncate(fd, 0)
    os.write(fd, f"{os.getpid()}\n".encode())
    os.fsync(fd)
    ticks = start_ticks(os.getpid())
    if args.record:
        os.makedirs(args.record, exist_ok=True)
        now = int(time.time() * 1000)
        write_record(os.path.join(args.record, RECORD), {
            "generation": args.generation,
            "token": args.token,
            "expectedArtifactSha256": args.digest,
            "oldPid": os.getpid(),
            "oldStartTicks": ticks,
            "replacementPid": None,
            "replacementStartTicks": None,
            "gatewayPort": args.gateway_port,
            "oldGatewayPort": args.old_gateway_port,
            "activeStreams": 0,
            "systemdBarrierFailures": 0,
            "createdAtMs": now,
            "expiresAtMs": now + args.expires_in_ms,
            "state": args.state,
        })
    say(f"ready {os.getpid()} {ticks}")
    wait_for_exit_line()
    os.close(fd)


def state_lock(args):
    os.makedirs(args.runtime_dir, exist_ok=True)
    path = os.path.join(args.runtime_dir, STATE_LOCK)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    say("locked")
    sys.stdin.readline()
    if args.set_state:
        record_path = os.path.join(args.runtime_dir, RECORD)
        with open(record_path) as f:
            record = json.load(f)
        record["state"] = args.set_state
        write_record(record_path, record)
    os.close(fd)
    say("released")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    n = sub.add_parser("node-lock")
    n.add_argument("lock_path")
    n.add_argument("--record")
    n.add_argument("--generation", default="")
    n.add_argument("--token", default="")
    n.add_argument("--gateway-port", type=int, default=0)
    n.add_argument("--old-gateway-port", type=int, default=8300)
    n.add_argument("--digest", default="")
    n.add_argument("--expires-in-ms", type=int, default=600000)
    n.add_argument("--state", default="prepared")
    s = sub.add_parser("state-lock")
    s.add_argument("runtime_dir")
    s.add_argument("--set-state")
    args = parser.parse_args()
    if args.mode == "node-lock":
        node_lock(args)
    else:
        state_lock(args)


if __name__ == "__main__":
    main()
