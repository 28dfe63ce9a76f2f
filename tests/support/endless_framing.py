"""Chunked bodies whose framing never ends, as a hostile client, engine or peer sends them, and a
watch on how much anonymous memory a process holds meanwhile."""
import threading
import time

MIB = 1 << 20

# How each body starts; "a" follows without end.
FRAMINGS = {
    # A chunk-size line whose extensions run on.
    "extension": b"1;",
    # The last chunk, then a trailer field that runs on.
    "trailer": b"0\r\nX-Trailer: ",
}

RESPONSE_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")


def send_endless(sock, framing, limit):
    """Sends the framing's start, then "a" until `limit` bytes have gone or the other end stops
    taking them (it closed, or nothing went for the socket's time-out); returns the bytes sent."""
    filler = b"a" * 65536
    sent = 0
    try:
        sock.sendall(FRAMINGS[framing])
        while sent < limit:
            sock.sendall(filler)
            sent += len(filler)
    except OSError:
        pass
    return sent


def anonymous_kib(pid):
    """What `pid` holds resident of anonymous memory (its heap, buffers and stacks); the pages of
    its program file come and go with the machine's memory pressure and are left out."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError(f"no RssAnon for {pid}")


class PeakResident:
    """The most anonymous memory `pid` holds while the block runs (sampled every 20 ms) beyond
    what it held when the block began, in KiB."""

    def __init__(self, pid):
        self.pid = pid
        self.growth_kib = 0

    def __enter__(self):
        self.baseline = anonymous_kib(self.pid)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while True:
            self.growth_kib = max(self.growth_kib, anonymous_kib(self.pid) - self.baseline)
            if self._done.wait(0.02):
                return

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self.growth_kib = max(self.growth_kib, anonymous_kib(self.pid) - self.baseline)
        return False
