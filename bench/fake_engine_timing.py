#!/usr/bin/python3
"""How closely the fake engine (tests/fakes/fake_engine) keeps its timing settings, measured by a
client of its own over loopback: time to first token, inter-token interval and whole answer at
concurrency 1, then 8 clients against 4 slots, whose queued half should take twice as long.

    fake_engine_timing.py ENGINE_BINARY

Prints each figure beside its setting and exits 1 when one is off by more than its tolerance
(first token 3 ms, interval 1 ms, whole answer 15 ms, queued half 2x within 3 %)."""
import socket
import statistics
import subprocess
import sys
import threading
import time

TTFT_MS, ITL_MS, TOKENS, SLOTS = 200, 20, 64, 4
BODY = b'{"model":"fake-model","messages":[{"role":"user","content":"hi"}],"stream":true}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def streamed(port):
    """Seconds from the request's send to each data line, [DONE] excluded."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: "
                   b"application/json\r\nContent-Length: %d\r\n\r\n" % len(BODY)) + BODY
        start = time.perf_counter()
        s.sendall(request)
        stamps, pending = [], b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            now = time.perf_counter()
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line.startswith(b"data: [DONE]"):
                    return stamps
                if line.startswith(b"data: "):
                    stamps.append(now - start)
        return stamps


def main():
    binary = sys.argv[1]
    port = free_port()
    engine = subprocess.Popen([binary, "--host", "127.0.0.1", "--port", str(port), "--ttft-ms",
                               str(TTFT_MS), "--itl-ms", str(ITL_MS), "--tokens", str(TOKENS),
                               "--slots", str(SLOTS)])
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        singles = [streamed(port) for _ in range(5)]
        ttft = statistics.median(s[0] for s in singles) * 1000
        itl = statistics.median((s[-1] - s[0]) / (len(s) - 1) for s in singles) * 1000
        total = statistics.median(s[-1] for s in singles) * 1000

        results = [None] * 8
        def client(i):
            results[i] = streamed(port)[-1] * 1000
        threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ordered = sorted(results)
        first, queued = statistics.mean(ordered[:4]), statistics.mean(ordered[4:])
    finally:
        engine.terminate()
        engine.wait(timeout=10)

    expected_total = TTFT_MS + (TOKENS - 1) * ITL_MS
    rows = [("first token ms", ttft, TTFT_MS, 3), ("inter-token ms", itl, ITL_MS, 1),
            ("whole answer ms", total, expected_total, 15),
            ("queued half / first half", queued / first, 2.0, 0.06)]
    failed = False
    print(f"{'figure':28} {'measured':>10} {'setting':>10}")
    for name, got, want, tolerance in rows:
        off = abs(got - want) > tolerance
        failed |= off
        print(f"{name:28} {got:10.2f} {want:10.2f}{'  OFF' if off else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
