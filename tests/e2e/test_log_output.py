"""The worker's log through the real binary: what the controller sends is quoted cut, and a
standard error that nobody reads holds up no command and no keep-alive; what could not wait is
counted once the reader is back."""
import json
import time

from test_session import (ack, await_register, command, controller, log_events,  # noqa: F401
                          message, stop_cleanly, worker_env)

RESPONSE = "worker:command_response"
DEBUG_COMMANDS = "info,gpu_zorvane_worker::connection=debug"


def responses(ctl, request_id):
    return [m for m in ctl.messages(1)
            if m["type"] == RESPONSE and m["payload"]["requestId"] == request_id]


def poll(predicate, timeout, what):
    """Checks now and then: thousands of frames make a check on every frame too slow."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"{what} not seen within {timeout}s"
        time.sleep(0.25)


def test_the_controllers_strings_are_logged_cut(sandbox, worker_env, controller, start_worker):
    name = "cmd:" + "n" * (1 << 20)
    request_id = "r" * (1 << 20)
    ctl = controller([{"steps": [await_register(), ack(), command(name, request_id),
                                 command("cmd:host_status", "after")]}])
    w = start_worker(dict(worker_env, ZORV_LOG=DEBUG_COMMANDS, ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait(lambda evs: responses(ctl, "after"), 60, "host status after the long command")
    # Answered in full (too large for the record's text): the id and the name it repeats.
    assert len([f for f in ctl.frames(1, "text") if f["size"] > 2 << 20]) == 1
    stop_cleanly(w)
    assert max(len(line.encode()) for line in w.lines) < 4096
    cut = [e for e in log_events(w) if e["fields"].get("request_id", "").startswith("rrr")]
    assert [e["fields"]["message"] for e in cut] == ["command started", "command finished"]
    for e in cut:
        assert e["fields"]["request_id"] == "r" * 512 + "\u2026"
        assert e["fields"]["command"] == "cmd:" + "n" * 508 + "\u2026"


def test_an_unread_standard_error_holds_up_no_command(sandbox, worker_env, controller,
                                                      start_worker):
    """Thousands of commands, each logged twice with long texts (more than the pipe and the log
    queue hold), while standard error is not read for at least 30 s."""
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_LOG=DEBUG_COMMANDS, ZORV_TEST_KEEPALIVE_MS="1000",
                          ZORV_CONTROLLER_URLS=ctl.url))
    ctl.wait_message("worker:register")
    w.wait_for("registration sent")
    count = 4000
    long_id = "i" * 600
    blast = message("cmd:" + "n" * 600, None, long_id)
    unread_from = time.monotonic()
    ctl.act({"blast": {"count": count, "text": blast}})
    # Generous for a sanitized build on a loaded machine; a worker that waits for its reader
    # answers a few hundred and no more.
    poll(lambda: sum(long_id in f.get("text", "") for f in ctl.frames(1, "text")) == count, 180,
         f"{count} answers")
    ctl.act(command("cmd:host_status", "during"))
    poll(lambda: responses(ctl, "during"), 30, "host status while unread")
    while time.monotonic() - unread_from < 30:
        time.sleep(0.5)
    unread_until = time.monotonic()
    # Keep-alive went on, a ping a second, while nothing was read.
    pings = [f for f in ctl.frames(1, "ping") if unread_from < f["at"] < unread_until]
    assert len(pings) >= (unread_until - unread_from) / 2, len(pings)

    dropped = json.loads(w.wait_for("log lines dropped", timeout=60))
    assert dropped["level"] == "WARN"
    assert dropped["fields"]["dropped"] > 0
    # Still the first session.
    ctl.act(command("cmd:host_status", "after"))
    poll(lambda: responses(ctl, "after"), 30, "host status after")
    assert ctl.connections() == 1
    stop_cleanly(w)
    finished = [e for e in log_events(w) if e["fields"]["message"] == "command finished"
                and e["fields"]["request_id"].startswith("iii")]
    assert 0 < len(finished) < count
