#!/usr/bin/python3
"""Driver of scripts/bench-wss: the worker's controller WebSocket (bench/zorv_wss_bench) beside the
Python `websockets` client (bench/wss_python_client.py), each against a fresh test controller
(tests/e2e/controller/controller.py, in this process) on loopback, in the same run.

  wss_bench.py TOOL      TOOL: the built zorv_wss_bench

Measured: the full connect (TCP, mutual TLS, upgrade); messages per second out (client to
controller, the controller answering "done" once it has counted them) and in (the controller
writing pre-built frames), with the client's CPU time per message (the rate is bounded by the
Python controller too; the CPU time is the client's own cost); and the peak resident memory
above the resident size before connecting while 10,000 frames of 64 KiB go out or come in.
Rates are the best of three runs.
"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e" / "controller"))

import controller  # noqa: E402

PYTHON_CLIENT = HERE / "wss_python_client.py"
SMALL = 256
SMALL_COUNT = 100_000
BIG = 64 * 1024
BIG_COUNT = 10_000
HANDSHAKES = 200
# Commands in: fewer than the outbound queue holds (2,048), so that no answer waits for room; a
# larger flood ends the session by design (an answer that cannot be queued within 2 s reconnects).
COMMAND_COUNT = 2_000


def run_once(tool, client, mode, script, count, size, via=None):
    with tempfile.TemporaryDirectory(prefix="zorv-bench-wss-") as tmp:
        identity = Path(tmp) / "identity"
        ctl = controller.Controller(script=script, identity_dir=identity, quiet=True).start()
        try:
            if client == "worker":
                cmd = [tool, mode]
            else:
                cmd = ["/usr/bin/python3", str(PYTHON_CLIENT), mode]
            cmd += ["--identity", str(identity), "--url", ctl.url, "--count", str(count),
                    "--size", str(size)]
            if via:
                cmd += ["--via", via]
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
            if done.returncode != 0:
                raise SystemExit(f"{' '.join(cmd)} failed:\n{done.stderr}")
            return json.loads(done.stdout.strip().splitlines()[-1])
        finally:
            ctl.stop()


def send_script(count):
    return {"connections": [{"steps": [{"wait_frames": {"count": count}}, {"send_text": "done"}]}]}


def recv_script(count, size):
    return {"connections": [{"steps": [{"wait_frames": {"count": 1}},
                                       {"blast": {"count": count, "size": size}}]}]}


# A command no module knows, padded to `size` bytes: the router hands it to a dispatcher task,
# which answers "not implemented" through the outbound queue.
def command_envelope(size, kind="cmd:bench_unrouted"):
    head = '{"type":"' + kind + '","requestId":"r","payload":{"pad":"'
    tail = '"},"timestamp":0}'
    return head + "x" * (size - len(head) - len(tail)) + tail


REJECTION = json.dumps({"type": "controller:register_rejected",
                        "payload": {"type": "bench", "reason": "the last frame"}, "timestamp": 0})


def session_script(count, size, kind="cmd:bench_unrouted"):
    text = command_envelope(size, kind)
    return {"connections": [{"steps": [{"wait_frames": {"count": 1}},
                                       {"blast": {"count": count, "text": text}},
                                       {"send_text": REJECTION}]}]}


def best(runs, key="messages_per_second"):
    return max(runs, key=lambda r: r[key])


def main():
    tool = sys.argv[1]
    clients = [("worker", "queue"), ("worker", "direct"), ("python", None)]
    label = {("worker", "queue"): "worker (outbound queue + writer)",
             ("worker", "direct"): "worker (connection sends)",
             ("python", None): "python websockets 10.4"}

    print("Full connect: TCP + mutual TLS (P-256 keys, pin check) + upgrade, "
          f"{HANDSHAKES} in a row")
    for client in ("worker", "python"):
        r = run_once(tool, client, "handshake", {}, HANDSHAKES, 0)
        name = "worker" if client == "worker" else "python websockets 10.4"
        print(f"  {name:34s} median {r['median_ms']:6.2f} ms   mean {r['mean_ms']:6.2f} ms"
              f"   p90 {r['p90_ms']:6.2f} ms")

    print(f"\nMessages out: {SMALL_COUNT} text frames of {SMALL} bytes (best of 3)")
    for client, via in clients:
        runs = [run_once(tool, client, "send", send_script(SMALL_COUNT), SMALL_COUNT, SMALL, via)
                for _ in range(3)]
        r = best(runs)
        cpu = min(x["cpu_us_per_message"] for x in runs)
        print(f"  {label[(client, via)]:34s} {r['messages_per_second']:10.0f} msg/s"
              f"   {cpu:6.1f} us CPU/msg")

    print(f"\nMessages in: {SMALL_COUNT} text frames of {SMALL} bytes (best of 3)")
    for client in ("worker", "python"):
        runs = [run_once(tool, client, "recv", recv_script(SMALL_COUNT, SMALL), SMALL_COUNT,
                         SMALL) for _ in range(3)]
        r = best(runs)
        cpu = min(x["cpu_us_per_message"] for x in runs)
        name = "worker (connection reads)" if client == "worker" else "python websockets 10.4"
        print(f"  {name:34s} {r['messages_per_second']:10.0f} msg/s"
              f"   {cpu:6.1f} us CPU/msg")

    print(f"\nCommands in: {COMMAND_COUNT} command envelopes of {SMALL} bytes (best of 3); the worker "
          "through its session's frame loop, router and dispatcher (each answered)")
    # Two peers: the Python client answering each command as the worker does (the same work on
    # both ends, the controller parsing every answer), and the Python client only reading them.
    rates = {}
    peers = (("worker", "session-recv", "worker (session)"),
             ("python-answering", "recv-answer", "python websockets 10.4, answering"),
             ("python", "recv", "python websockets 10.4, reading"))
    for key, mode, name in peers:
        client = "worker" if key == "worker" else "python"
        runs = [run_once(tool, client, mode, session_script(COMMAND_COUNT, SMALL), COMMAND_COUNT,
                         SMALL) for _ in range(3)]
        r = best(runs)
        rates[key] = r["messages_per_second"]
        cpu = min(x["cpu_us_per_message"] for x in runs)
        print(f"  {name:34s} {r['messages_per_second']:10.0f} msg/s"
              f"   {cpu:6.1f} us CPU/msg")
    print(f"  {'ratio worker / python answering':34s} "
          f"{rates['worker'] / rates['python-answering']:10.2f}")
    print(f"  {'ratio worker / python reading':34s} {rates['worker'] / rates['python']:10.2f}")

    print(f"\nController frames in: {SMALL_COUNT} envelopes of {SMALL} bytes that need no answer "
          "(best of 3); the worker through its session's frame loop and router")
    for client, mode in (("worker", "session-recv"), ("python", "recv")):
        runs = [run_once(tool, client, mode, session_script(SMALL_COUNT, SMALL, "controller:bench"),
                         SMALL_COUNT, SMALL) for _ in range(3)]
        r = best(runs)
        rates[client] = r["messages_per_second"]
        cpu = min(x["cpu_us_per_message"] for x in runs)
        name = "worker (session)" if client == "worker" else "python websockets 10.4"
        print(f"  {name:34s} {r['messages_per_second']:10.0f} msg/s"
              f"   {cpu:6.1f} us CPU/msg")
    print(f"  {'ratio worker / python':34s} {rates['worker'] / rates['python']:10.2f}")

    print(f"\nPeak memory added for {BIG_COUNT} frames of {BIG // 1024} KiB "
          "(peak RSS minus the RSS before connecting)")
    for client, via in clients:
        r = run_once(tool, client, "send", send_script(BIG_COUNT), BIG_COUNT, BIG, via)
        added = (r["peak_rss_kib"] - r["rss_before_kib"]) / 1024
        print(f"  out, {label[(client, via)]:29s} {added:8.1f} MiB  "
              f"(peak {r['peak_rss_kib'] / 1024:.1f} MiB, {r['messages_per_second']:.0f} msg/s)")
    for client in ("worker", "python"):
        r = run_once(tool, client, "recv", recv_script(BIG_COUNT, BIG), BIG_COUNT, BIG)
        added = (r["peak_rss_kib"] - r["rss_before_kib"]) / 1024
        name = "worker" if client == "worker" else "python websockets 10.4"
        print(f"  in,  {name:29s} {added:8.1f} MiB  "
              f"(peak {r['peak_rss_kib'] / 1024:.1f} MiB, {r['messages_per_second']:.0f} msg/s)")


if __name__ == "__main__":
    main()
