"""Two workers with state folders of their own over one cache root (a second worker in a container,
a cache mounted into two): the first to start holds the cache; the second names it, refuses the
cache in its status and its commands, and leaves it alone, while the first stages undisturbed."""
import json
import pathlib
import secrets

from conftest import make_sandbox
from test_gateway_serve import peer_worker_env
from test_hub_watch import inotify_watches
from test_session import (SessionController, ack, await_register, command, controller,  # noqa: F401
                          worker_env)
from test_staging import (REPO, Model, Nginx, assert_staged, response, stage_payload,
                          stop_cleanly, two_files)

FOLDER = "models--" + REPO.replace("/", "--")
LOCK_NAME = ".gpu-zorvane-worker.lock"


def write_manifest(sandbox, cache):
    path = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"])
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"image": "x", "dataRoot": str(sandbox.path / "data"),
                                "cacheDisks": [{"hostPath": str(cache)}]}))


def module_entry(ctl, request_id, name):
    ctl.act(command("cmd:host_status", request_id))
    reply = response(ctl, request_id)
    return next(m for m in reply["data"]["modules"] if m["name"] == name)


def test_a_second_worker_refuses_a_held_cache_and_leaves_it_alone(
        sandbox, tmp_path, worker_env, controller, start_worker):  # noqa: F811
    cache = sandbox.path / "cache"
    hub = cache / "hub"
    write_manifest(sandbox, cache)
    www = sandbox.path / "www"
    model = Model(www, two_files(8 << 20))
    grant = "grant-" + secrets.token_hex(8)
    peer = Nginx(sandbox.path / "peer", www, grant)
    (tmp_path / "second").mkdir()
    second = make_sandbox(tmp_path / "second")
    write_manifest(second, cache)
    ctl2 = None
    try:
        ctl1 = controller([{"steps": [await_register(), ack()]}])
        first = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl1.url))
        ctl1.wait_message("worker:register")
        first.wait_for('"watching primary model hub"', timeout=60)
        # What a removal cut short by a kill leaves: the holder's to sweep at its next start.
        leftover = hub / ".zorv-removing-x"
        leftover.mkdir()
        (leftover / "f").write_text("x")

        ctl2 = SessionController(second.path / "etc" / "identity",
                                 [{"steps": [await_register(), ack()]}]).start()
        other = start_worker(dict(peer_worker_env(second), ZORV_CONTROLLER_URLS=ctl2.url))
        ctl2.wait_message("worker:register")
        why = (f"the model cache {cache} is not used: another worker holds it "
               f"(pid {first.proc.pid}, lock file {cache / LOCK_NAME})")
        other.wait_for('"model cache refused"', timeout=60)
        staging = module_entry(ctl2, "hs-1", "staging")
        assert (staging["available"], staging["detail"]) == (False, why), staging
        assert staging["modelHubWatch"] == {"mode": "starting", "detail": why}
        importing = module_entry(ctl2, "hs-2", "model_import")
        assert (importing["available"], importing["detail"]) == (False, why), importing

        # The second refuses to stage; the first stages the same model undisturbed meanwhile.
        ctl2.act(command("cmd:stage_resources", "s-2",
                         stage_payload(model, model.plan((peer.url, grant)), "op-2")))
        ctl1.act(command("cmd:stage_resources", "s-1",
                         stage_payload(model, model.plan((peer.url, grant)), "op-1")))
        assert response(ctl2, "s-2")["error"] == "capability unavailable: staging \u2014 " + why
        assert response(ctl1, "s-1")["data"] == {"staged": True}, response(ctl1, "s-1")
        assert_staged(hub / FOLDER, model)

        # Nothing of the cache was swept, watched or claimed by the second.
        assert (leftover / "f").read_text() == "x"
        assert inotify_watches(other.proc.pid) == 0
        assert (cache / LOCK_NAME).read_text() == f"{first.proc.pid}\n"
        assert module_entry(ctl1, "hs-3", "staging")["available"] is True
        stop_cleanly(other)
        stop_cleanly(first)
    finally:
        peer.stop()
        if ctl2:
            ctl2.stop()
