"""Twenty kills at spread delays while the worker evicts a stale model, through the real binary: after each, a
restarted worker lists no model whose files are missing, stages the model again to a verified copy
and deletes it. A file of its own, so that each run of twenty has the whole time-out of a test."""
from test_cache_crashes import (REPO, crash_node, delete, evict, hub_copy,  # noqa: F401
                                restage_and_delete)
from test_cache_kills import spread_kills, timed
from test_session import controller, worker_env  # noqa: F401
from test_staging import stop_cleanly


def test_twenty_kills_while_stale_models_are_evicted(crash_node):
    node, model, peer, www = crash_node
    node.start()
    hub_copy(node, model, www, days_old=10)
    request_id = evict(node)
    duration = timed(node, request_id)
    assert node.answer(request_id)["data"]["removed"] == 1

    def run():
        hub_copy(node, model, www, days_old=10)
        return evict(node)
    answered = 0
    for answered in spread_kills(node, run, duration):
        restage_and_delete(node, model, peer)
    print(f"evict: {20 - answered} of 20 kills before the answer ({duration:.2f} s a sweep)")
    stop_cleanly(node.worker)
