"""Controller-side scripts for whole sessions, on top of the WebSocket test controller.

controller.py answers each connection with steps; this module builds the steps a session test
needs (registration acknowledged or rejected, scripted commands, closing codes) and keeps a record
of every frame the worker sent, in order, per connection.
"""

from __future__ import annotations

import json
import queue
import sys
import threading
import time
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

from controller import Controller  # noqa: E402

REGISTRATION = ("worker:register", "worker:gpu_inventory", "worker:images_event")


def message(type_: str, payload=None, request_id: Optional[str] = None) -> str:
    m = {"type": type_}
    if request_id is not None:
        m["requestId"] = request_id
    m["payload"] = {} if payload is None else payload
    m["timestamp"] = int(time.time() * 1000)
    return json.dumps(m)


def await_register() -> dict:
    """Waits for the first text frame (worker:register) of the connection."""
    return {"wait_frames": {"count": 1, "opcode": "text"}}


def ack(**payload) -> dict:
    return {"send_text": message("controller:register_ack", payload)}


def reject(**payload) -> dict:
    return {"send_text": message("controller:register_rejected", payload)}


def command(name: str, request_id: Optional[str] = None, payload=None) -> dict:
    return {"send_text": message(name, payload, request_id)}


def close(code: Optional[int] = None, reason: str = "") -> dict:
    return {"close": {} if code is None else {"code": code, "reason": reason}}


class SessionController:
    """The test controller with a record of every event, split per connection."""

    def __init__(self, identity_dir: Path, connections: list, **kwargs):
        self.ctl = Controller(script={"connections": connections}, identity_dir=identity_dir,
                              emit=self._record, **kwargs)
        self._lock = threading.Condition()
        self.events: list[dict] = []
        self._stopped = False

    def _record(self, event: dict) -> None:
        event = dict(event, at=time.monotonic())
        with self._lock:
            self.events.append(event)
            self._lock.notify_all()

    def start(self) -> "SessionController":
        # Controller.start() expects its own queue; with a custom emit the "listening" event
        # lands in self.events instead.
        ready = threading.Event()
        import asyncio

        def run():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            loop.run_until_complete(self.ctl.serve())
            ready.set()
            loop.run_forever()

        self.ctl._thread = threading.Thread(target=run, name="test-controller", daemon=True)
        self.ctl._thread.start()
        ready.wait(30)
        return self

    def stop(self) -> None:
        if not self._stopped:
            self._stopped = True
            self.ctl.stop()

    @property
    def url(self) -> str:
        return self.ctl.url

    @property
    def port(self) -> int:
        return self.ctl.port

    def act(self, step: dict) -> None:
        self.ctl.act(step)

    # ---- the record ----

    def frames(self, conn: Optional[int] = None, opcode: Optional[str] = None) -> list[dict]:
        with self._lock:
            return [e for e in self.events if e.get("event") == "frame"
                    and (conn is None or e.get("conn") == conn)
                    and (opcode is None or e.get("opcode") == opcode)]

    def messages(self, conn: Optional[int] = None) -> list[dict]:
        return [json.loads(f["text"]) for f in self.frames(conn, "text") if "text" in f]

    def wait(self, predicate, timeout: float = 30, what: str = "condition"):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = predicate(self.events)
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{what} not seen within {timeout}s; events: "
                                         f"{[self._short(e) for e in self.events][-30:]}")
                self._lock.wait(left)

    def wait_event(self, kind: str, conn: Optional[int] = None, timeout: float = 30) -> dict:
        return self.wait(lambda evs: next((e for e in evs if e.get("event") == kind and
                                           (conn is None or e.get("conn") == conn)), None),
                         timeout, f"event {kind} (conn {conn})")

    def wait_message(self, type_: str, conn: Optional[int] = None, timeout: float = 30) -> dict:
        def find(evs):
            for e in evs:
                if e.get("event") == "frame" and e.get("opcode") == "text" and \
                        (conn is None or e.get("conn") == conn):
                    m = json.loads(e["text"])
                    if m.get("type") == type_:
                        return m
            return None
        return self.wait(find, timeout, f"message {type_} (conn {conn})")

    def connections(self) -> int:
        with self._lock:
            return sum(1 for e in self.events if e.get("event") == "connected")

    @staticmethod
    def _short(e: dict) -> dict:
        e = dict(e)
        if "text" in e:
            e["text"] = e["text"][:120]
        return e
