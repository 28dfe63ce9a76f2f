"""The fake engine on its own (FAKE_ENGINE names the binary): its endpoints and answer shapes,
max_tokens, the order in which slots serve queued requests, and its faults. Its timing is
measured by scripts/bench-fake-engine, not here."""
import json
import os
import socket
import subprocess
import threading

import pytest

ENGINE = os.environ.get("FAKE_ENGINE", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Engine:
    def __init__(self, *args):
        self.port = free_port()
        self.proc = subprocess.Popen([ENGINE, "--host", "127.0.0.1", "--port", str(self.port),
                                      *args], stdout=subprocess.PIPE, text=True)
        for _ in range(1000):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("fake engine exited at start")
                threading.Event().wait(0.01)
        raise RuntimeError("fake engine does not listen")

    def request(self, method, path, body=None, timeout=30):
        """(status, headers text, body bytes) of one request on its own connection."""
        data = json.dumps(body).encode() if body is not None else b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(f"{method} {path} HTTP/1.1\r\nHost: e\r\nContent-Length: {len(data)}\r\n"
                      "Connection: close\r\n\r\n".encode() + data)
            raw = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                raw += chunk
                if raw.endswith(b"0\r\n\r\n") or (b"Content-Length" in raw and _complete(raw)):
                    break
        head, _, rest = raw.partition(b"\r\n\r\n")
        return int(head.split()[1]), head.decode(), rest

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)


def _complete(raw):
    head, sep, rest = raw.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.decode().split("\r\n"):
        if line.lower().startswith("content-length:"):
            return len(rest) >= int(line.split(":")[1])
    return False


def events(body):
    """The data lines of a chunked event stream."""
    return [line[6:] for line in body.decode().split("\n") if line.startswith("data: ")]


@pytest.fixture
def engine():
    started = []

    def start(*args):
        e = Engine(*args)
        started.append(e)
        return e
    yield start
    for e in started:
        e.stop()


pytestmark = pytest.mark.skipif(not ENGINE, reason="FAKE_ENGINE is not set")


def test_endpoints_and_answer_shapes(engine):
    e = engine("--model", "org/bench-model", "--tokens", "3")
    assert e.request("GET", "/health")[0] == 200
    status, _, body = e.request("GET", "/v1/models")
    assert status == 200 and json.loads(body)["data"][0]["id"] == "org/bench-model"
    assert e.request("GET", "/nowhere")[0] == 404

    status, head, body = e.request("POST", "/v1/chat/completions",
                                   {"model": "m", "messages": [], "stream": True})
    assert status == 200 and "text/event-stream" in head
    data = events(body)
    assert data[-1] == "[DONE]"
    chunks = [json.loads(d) for d in data[:-1]]
    assert [c["choices"][0]["delta"]["content"] for c in chunks] == ["tok0 ", "tok1 ", "tok2 "]
    assert [c["choices"][0]["finish_reason"] for c in chunks] == [None, None, "length"]
    assert {c["model"] for c in chunks} == {"org/bench-model"}

    data = events(e.request("POST", "/v1/completions", {"stream": True, "max_tokens": 5})[2])
    assert len(data) == 6 and json.loads(data[4])["choices"][0]["text"] == "tok4 "

    status, _, body = e.request("POST", "/v1/chat/completions", {"messages": [], "max_tokens": 2})
    answer = json.loads(body)
    assert status == 200 and answer["object"] == "chat.completion"
    assert answer["choices"][0]["message"]["content"] == "tok0 tok1 "
    assert answer["usage"]["completion_tokens"] == 2


def test_requests_beyond_the_slots_wait_for_a_free_one_in_arrival_order(engine):
    e = engine("--slots", "1", "--tokens", "4", "--ttft-ms", "50", "--itl-ms", "5")
    seen, lock = [], threading.Lock()

    def client(name):
        body = e.request("POST", "/v1/completions", {"stream": True})[2]
        with lock:
            seen.append((name, len(events(body))))

    first = threading.Thread(target=client, args=("first",))
    first.start()
    # The second request arrives while the first holds the only slot.
    threading.Event().wait(0.02)
    second = threading.Thread(target=client, args=("second",))
    second.start()
    first.join()
    second.join()
    assert seen == [("first", 5), ("second", 5)]


def test_faults(engine):
    failing = engine("--error-after", "1", "--tokens", "1")
    assert failing.request("POST", "/v1/completions", {})[0] == 200
    status, _, body = failing.request("POST", "/v1/completions", {})
    assert status == 500 and json.loads(body)["error"]["code"] == 500
    assert failing.request("GET", "/health")[0] == 200

    stalling = engine("--stall-after", "0")
    with pytest.raises(socket.timeout):
        stalling.request("POST", "/v1/completions", {}, timeout=0.5)
    assert stalling.request("GET", "/health")[0] == 200, "only generation requests stall"

    dying = engine("--exit-after", "2", "--exit-code", "7", "--tokens", "1", "--say", "booting",
                   "--say-on-exit", "torch.OutOfMemoryError: CUDA out of memory")
    assert dying.request("POST", "/v1/completions", {"stream": True})[0] == 200
    assert dying.request("POST", "/v1/completions", {})[0] == 200
    assert dying.proc.wait(timeout=10) == 7
    assert dying.proc.stdout.read() == "booting\ntorch.OutOfMemoryError: CUDA out of memory\n"
