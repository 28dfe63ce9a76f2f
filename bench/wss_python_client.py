#!/usr/bin/python3
"""The peer of bench/wss_client.cpp for scripts/bench-wss: the same three measurements made with the
`websockets` client (asyncio, Debian's 10.x) and Python's `ssl`, with the same identity files and
against the same test controller. Prints one JSON line.

  wss_python_client.py handshake|send|recv|recv-answer --identity DIR --url URL [--count N]
                       [--size BYTES]

recv-answer reads N command envelopes and answers each as the worker answers a command no module
knows (a "worker:command_response" carrying "not implemented: <type>"): the same work per command
as the worker's session, so that its rate is the fair peer of the worker's.
"""

import argparse
import asyncio
import json
import resource
import ssl
import time
from pathlib import Path

import websockets


def status_kib(key: str) -> int:
    """VmRSS (resident now) or VmHWM (peak resident) of /proc/self/status, KiB. (Not getrusage's
    maximum: Linux carries it over from the parent across exec.)"""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_kib() -> int:
    return status_kib("VmRSS")


def peak_rss_kib() -> int:
    return status_kib("VmHWM")


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def client_context(identity: Path) -> ssl.SSLContext:
    # Trusts the controller CA of the identity (Python has no SPKI pinning of its own).
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(cafile=str(identity / "ca.pem"))
    ctx.load_cert_chain(str(identity / "cert.pem"), str(identity / "key.pem"))
    return ctx


def connect(url, ctx):
    return websockets.connect(url, ssl=ctx, compression=None, max_size=64 << 20,
                              ping_interval=None, close_timeout=1)


async def main_async(args) -> dict:
    ctx = client_context(Path(args.identity))
    out = {"client": "python-websockets", "mode": args.mode}
    rss_before = rss_kib()
    cpu_start = None
    if args.mode == "handshake":
        ms = []
        for _ in range(args.count):
            t0 = time.perf_counter()
            ws = await connect(args.url, ctx)
            ms.append((time.perf_counter() - t0) * 1000)
            ws.transport.abort()
        ms.sort()
        out.update(count=args.count, mean_ms=sum(ms) / len(ms), median_ms=ms[len(ms) // 2],
                   p90_ms=ms[len(ms) * 9 // 10])
    elif args.mode == "send":
        body = "x" * args.size
        async with connect(args.url, ctx) as ws:
            cpu_start = cpu_seconds()
            t0 = time.perf_counter()
            for _ in range(args.count):
                await ws.send(body)
            while await ws.recv() != "done":
                pass
            seconds = time.perf_counter() - t0
            cpu = cpu_seconds() - cpu_start
        out.update(count=args.count, size=args.size, seconds=seconds,
                   messages_per_second=args.count / seconds,
                   cpu_us_per_message=cpu * 1e6 / args.count)
    elif args.mode == "recv":
        async with connect(args.url, ctx) as ws:
            cpu_start = cpu_seconds()
            t0 = time.perf_counter()
            await ws.send("go")
            got = 0
            while got < args.count:
                message = await ws.recv()
                if len(message) != args.size:
                    raise SystemExit("a frame of the wrong size")
                got += 1
            seconds = time.perf_counter() - t0
            cpu = cpu_seconds() - cpu_start
        out.update(count=args.count, size=args.size, seconds=seconds,
                   messages_per_second=args.count / seconds,
                   cpu_us_per_message=cpu * 1e6 / args.count)
    elif args.mode == "recv-answer":
        async with connect(args.url, ctx) as ws:
            cpu_start = cpu_seconds()
            t0 = time.perf_counter()
            await ws.send("go")
            got = 0
            while got < args.count:
                message = json.loads(await ws.recv())
                got += 1
                kind = message.get("type", "")
                if not kind.startswith("cmd:"):
                    continue
                answer = {"requestId": message.get("requestId") or "", "success": False,
                          "error": "not implemented: " + kind}
                await ws.send(json.dumps({"type": "worker:command_response", "payload": answer,
                                          "timestamp": int(time.time() * 1000)},
                                         separators=(",", ":")))
            seconds = time.perf_counter() - t0
            cpu = cpu_seconds() - cpu_start
        out.update(count=args.count, size=args.size, seconds=seconds,
                   messages_per_second=args.count / seconds,
                   cpu_us_per_message=cpu * 1e6 / args.count)
    else:
        raise SystemExit(f"unknown mode {args.mode}")
    out.update(rss_before_kib=rss_before, peak_rss_kib=peak_rss_kib())
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("--identity", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--size", type=int, default=256)
    args = parser.parse_args()
    print(json.dumps(asyncio.run(main_async(args))), flush=True)


if __name__ == "__main__":
    main()
