"""The worker with its identity folder on a small tmpfs filled to the last byte, through the real
binary: the model-transfer token the controller sends is in force at once and stored once there is
room, and a certificate renewal that cannot be stored keeps the worker running on the renewed
certificate until it can be."""
import datetime
import json
import pathlib
import sys
import time

import pytest

from conftest import free_port, wait_until
from test_gateway_serve import PeerNode, peer_worker_env, token_for
from test_launch_recipe import fill, small_tmpfs  # noqa: F401
from test_session import SessionController, ack, await_register, messages_of, stop_cleanly

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "controller"))

import pki  # noqa: E402
from renew_server import RenewServer  # noqa: E402

OLD_KEY = "mt-old"
NEW_KEY = "mt-new"
TARGET = "gpu_zorvane_worker::connection"


@pytest.fixture
def state(small_tmpfs):
    """A 1 MiB tmpfs of this test's own for the identity folder."""
    return small_tmpfs


def fields_of(worker, message):
    for line in worker.lines:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e.get("fields", {}).get("message") == message:
            return e["fields"]
    return None


def unstored(node):
    modules = node.command("cmd:host_status")["modules"]
    return next(m for m in modules if m["name"] == "model_transfer")["unstoredCredentials"]


def start_transfer_node(sandbox, state, start_worker, stored_token):
    identity = state / "identity"
    ctl = SessionController(identity, [{"steps": [await_register(),
                                                  ack(modelTransferToken=NEW_KEY)]}]).start()
    if stored_token:
        (identity / "model_transfer_token").write_text(stored_token)
    PeerNode.build_hub(sandbox)
    node = PeerNode(sandbox, ctl, None, free_port())
    pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"]).parent.mkdir(parents=True, exist_ok=True)
    node.manifest()
    filler = fill(state)
    node.worker = start_worker(dict(peer_worker_env(sandbox), ZORV_IDENTITY_DIR=str(identity),
                                    ZORV_CONTROLLER_URLS=ctl.url,
                                    ZORV_MODEL_TRANSFER_PORT=str(node.port)))
    return node, identity, filler


@pytest.mark.parametrize("stored_token", [OLD_KEY, None], ids=["rotated", "first"])
def test_a_token_that_cannot_be_stored_is_in_force_at_once(sandbox, state, start_worker,
                                                           stored_token):
    node, identity, filler = start_transfer_node(sandbox, state, start_worker, stored_token)
    try:
        w = node.worker
        w.wait_for('"failed to persist model-transfer credentials"', timeout=60)
        # Without a stored token the listener opens on the one in memory.
        w.wait_for('"model transfer listener listening on http://0.0.0.0"', timeout=60)
        path = node.file_path("config.json")
        wanted = {NEW_KEY: 200, OLD_KEY: 401}
        node_status = {}

        def served():
            node_status.update({key: node.curl(path, token_for(key=key))[0] for key in wanted})
            return node_status == wanted
        wait_until(served, "the token in memory in force", timeout=30)
        w.wait_for('"credentials not stored; in force from memory, retrying the write"')
        token_file = identity / "model_transfer_token"
        if stored_token:
            assert token_file.read_text() == OLD_KEY
        else:
            assert not token_file.exists()
        [entry] = unstored(node)
        assert entry["file"] == "model_transfer_token"
        assert "No space left on device" in entry["error"], entry
        assert entry["attempts"] >= 1

        # Room again: the retry stores it, and nothing changes for peers.
        filler.unlink()
        wait_until(lambda: token_file.exists() and token_file.read_text() == NEW_KEY,
                   "the token stored", timeout=120)
        w.wait_for('"credentials in force from memory are now stored"', timeout=30)
        assert unstored(node) == []
        assert node.curl(path, token_for(key=NEW_KEY))[0] == 200
        assert node.curl(path, token_for(key=OLD_KEY))[0] == 401
        stop_cleanly(w)
    finally:
        node.ctl.stop()


def test_a_renewal_that_cannot_be_stored_keeps_the_worker_running(sandbox, state, start_worker):
    identity = state / "identity"
    ctl = SessionController(identity, [{"steps": [await_register(), ack()]}]).start()
    renewer = RenewServer(ctl.ctl.pki, client_auth="required", lifetime=3600).start()
    try:
        # Renewal is due two seconds after start, at the renewal server.
        meta = json.loads((identity / "identity.json").read_text())
        soon = pki.now() + datetime.timedelta(seconds=3)
        meta.update(not_after=pki.expiry_text(soon),
                    controller_url=f"wss://127.0.0.1:{renewer.port}/ws/worker")
        (identity / "identity.json").write_text(json.dumps(meta, indent=2))
        stored = {name: (identity / name).read_text()
                  for name in ("identity.json", "cert.pem", "key.pem", "ca.pem")}
        filler = fill(state)
        env = dict(peer_worker_env(sandbox), ZORV_IDENTITY_DIR=str(identity),
                   ZORV_CONTROLLER_URLS=ctl.url, ZORV_MODEL_TRANSFER_PORT=str(free_port()))
        w = start_worker(env)
        ctl.wait_message("worker:register")
        w.wait_for('"failed to persist renewed cert"', timeout=60)
        failed = fields_of(w, "failed to persist renewed cert")
        assert "No space left on device" in failed["error"], failed
        time.sleep(2)
        assert w.proc.poll() is None, "\n".join(w.lines[-40:])
        # The identity on disk is the one before the renewal, whole, and the write that failed
        # left nothing behind.
        assert {name: (identity / name).read_text() for name in stored} == stored
        assert "client cert renewed" not in messages_of(w, TARGET)
        assert not [p.name for p in identity.iterdir() if p.name.startswith("gen-")]

        # A new session connects with the renewed certificate held in memory (the renewal
        # server names its certificates "worker", the enrolled one bears the worker's id).
        def connected(evs):
            return [e for e in evs if e.get("event") == "connected"]
        assert [e["client_cn"] for e in connected(ctl.events)] == ["worker-test-1"]
        ctl.act({"close": {"code": 1000, "reason": "reconnect"}})
        ctl.wait(lambda evs: len(connected(evs)) >= 2, 60, "a second session")
        assert connected(ctl.events)[1]["client_cn"] == "worker"
        assert w.proc.poll() is None

        filler.unlink()
        w.wait_for('"client cert renewed"', timeout=120)
        renewed = fields_of(w, "client cert renewed")
        after = json.loads((identity / "identity.json").read_text())
        assert after["not_after"] == renewed["not_after"] == failed["not_after"]
        assert (identity / "cert.pem").read_text() != stored["cert.pem"]
        assert (identity / "key.pem").read_text() == stored["key.pem"]
        assert w.proc.poll() is None
        stop_cleanly(w)
    finally:
        renewer.stop()
        ctl.stop()
