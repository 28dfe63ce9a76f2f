"""Twenty kills at spread delays while the worker stages a new model, through the real binary:
after each, a restarted worker lists no model whose files are missing, stages the model again to a
verified copy and deletes it. The runs during a deletion and an eviction are files of their own."""
import time

from test_cache_crashes import crash_node, delete, restage_and_delete, stage_payload  # noqa: F401
from test_session import controller, worker_env  # noqa: F401
from test_staging import stop_cleanly


def spread_kills(node, run, duration, kills=20):
    """Runs `run` (it sends a command and returns its request id) `kills` times, each killed at a
    delay spread over the command's whole duration, restarting the worker each time; yields after
    each restart the number of commands so far that had answered before their kill."""
    answered = 0
    for i in range(kills):
        request_id = run()
        time.sleep(duration * (i + 0.5) / kills)
        answered += node.answered(request_id)
        node.kill()
        node.start()
        yield answered


def timed(node, request_id):
    started = time.monotonic()
    reply = node.answer(request_id)
    assert "error" not in reply, reply
    return time.monotonic() - started


def test_twenty_kills_while_a_new_model_is_staged(crash_node):
    node, model, peer, _ = crash_node
    node.start()
    payload = stage_payload(model, model.plan((peer.url, "g1")), "op-timed")
    duration = timed(node, node.send("cmd:stage_resources", payload))
    delete(node)
    answered = 0
    for answered in spread_kills(node, lambda: node.send(
            "cmd:stage_resources",
            stage_payload(model, model.plan((peer.url, "g1")), f"op-{node.asked}")), duration):
        restage_and_delete(node, model, peer)
    print(f"stage: {20 - answered} of 20 kills before the answer ({duration:.2f} s a stage)")
    stop_cleanly(node.worker)
