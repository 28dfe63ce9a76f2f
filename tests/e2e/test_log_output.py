"""The worker's log through the real binary: what the controller sends is quoted cut."""
from test_session import (ack, await_register, command, controller, log_events,  # noqa: F401
                          stop_cleanly, worker_env)

RESPONSE = "worker:command_response"
DEBUG_COMMANDS = "info,gpu_zorvane_worker::connection=debug"


def responses(ctl, request_id):
    return [m for m in ctl.messages(1)
            if m["type"] == RESPONSE and m["payload"]["requestId"] == request_id]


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
