"""The test controller's WebSocket endpoint on its own, with Python's `websockets` client: what the
worker's tests rely on (client certificates required, frames and upgrade headers reported,
scripted answers) must hold before it can judge the worker."""
import asyncio
import ssl
import sys
from pathlib import Path

import pytest
import websockets

sys.path.insert(0, str(Path(__file__).resolve().parent / "controller"))

import controller as test_controller  # noqa: E402
import pki  # noqa: E402


@pytest.fixture
def make_controller(tmp_path):
    started = []

    def make(**kw):
        ctl = test_controller.Controller(identity_dir=tmp_path / f"id{len(started)}", **kw).start()
        started.append(ctl)
        return ctl

    yield make
    for ctl in started:
        ctl.stop()


def client_context(identity: Path, with_certificate=True, foreign: pki.Pki = None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(cafile=str(identity / "ca.pem"))
    if foreign is not None:
        stranger = foreign.client("stranger")
        chain = identity.parent / "stranger.pem"
        chain.write_text(stranger.cert_pem + foreign.intermediate.cert_pem + stranger.key_pem)
        ctx.load_cert_chain(str(chain))
    elif with_certificate:
        ctx.load_cert_chain(str(identity / "cert.pem"), str(identity / "key.pem"))
    return ctx


def events_of(ctl, kind, timeout=10):
    while True:
        event = ctl.next_event(timeout)
        if event["event"] == kind:
            return event


def test_reports_the_upgrade_and_every_frame_and_answers_as_scripted(make_controller):
    ctl = make_controller()
    identity = ctl.identity_dir

    async def client():
        async with websockets.connect(ctl.url, ssl=client_context(identity),
                                      compression=None) as ws:
            connected = events_of(ctl, "connected")
            assert connected["path"] == "/ws/worker"
            assert connected["client_cn"] == "worker-test-1"
            assert ["Sec-WebSocket-Version", "13"] in connected["headers"]
            await ws.send('{"type":"worker:register"}')
            await ws.ping(b"k")
            ctl.act({"send_text": "scripted", "id": 1})
            assert await ws.recv() == "scripted"
            ctl.act({"close": {"code": 4412, "reason": "protocol mismatch"}})
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            assert closed.value.code == 4412

    asyncio.run(client())
    frames = []
    while True:
        event = ctl.next_event()
        if event["event"] == "disconnected":
            break
        if event["event"] == "frame":
            frames.append((event["opcode"], event.get("text", event.get("data_hex"))))
    assert frames[:2] == [("text", '{"type":"worker:register"}'), ("ping", "6b")]
    assert frames[-1][0] == "close"  # the client's answer to the closing handshake


@pytest.mark.parametrize("who", ["no certificate", "certificate of another CA"])
def test_refuses_clients_without_a_certificate_of_its_ca(make_controller, who):
    ctl = make_controller()
    ctx = client_context(ctl.identity_dir, with_certificate=False,
                         foreign=pki.Pki.create() if who != "no certificate" else None)

    async def client():
        async with websockets.connect(ctl.url, ssl=ctx, open_timeout=10) as ws:
            await ws.recv()

    with pytest.raises((ssl.SSLError, ConnectionError, websockets.InvalidHandshake,
                        websockets.ConnectionClosed, EOFError)):
        asyncio.run(client())


def test_scripted_refusal_of_the_upgrade(make_controller):
    ctl = make_controller(script={"connections": [{"status": 403}, {}]})
    ctx = client_context(ctl.identity_dir)

    async def refused():
        async with websockets.connect(ctl.url, ssl=ctx):
            pass

    with pytest.raises(websockets.InvalidStatusCode) as status:
        asyncio.run(refused())
    assert status.value.status_code == 403

    async def second():  # the next entry (and the last, for all later ones) accepts
        async with websockets.connect(ctl.url, ssl=ctx):
            pass

    asyncio.run(second())
    assert events_of(ctl, "connected")["conn"] == 2
