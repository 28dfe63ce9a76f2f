"""The real binary with its wall clock stepped while it runs, as NTP steps a host's clock that
started wrong (a dead RTC, a start before time sync): the certificate is still renewed before it
lapses, and an Xid still reaches the journal file at once. The clock is libfaketime's, offset
through a file the test rewrites; the steady clock is left alone."""
import datetime
import glob
import json
import os
import pathlib
import sys
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

from conftest import wait_until
from test_monitor import response
from test_session import (ack, await_register, command, controller, gpus,  # noqa: F401
                          messages_of, stop_cleanly, worker_env)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "controller"))

from renew_server import RenewServer  # noqa: E402

TARGET = "gpu_zorvane_worker::connection"


class SteppedClock:
    """The offset of the worker's wall clock from the real one, in seconds, in a file that
    libfaketime reads again at most a second after it changes."""

    def __init__(self, directory: pathlib.Path, offset: int):
        self.file = directory / "faketime.rc"
        self.set(offset)

    def set(self, offset: int) -> None:
        # Whole or not at all: the worker may read it at any moment.
        tmp = self.file.with_name(self.file.name + ".tmp")
        tmp.write_text(f"{offset:+d}\n")
        os.replace(tmp, self.file)

    def env(self, env: dict) -> dict:
        libs = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))
        if not libs:
            pytest.fail("libfaketime is not installed (scripts/install-deps test installs it)")
        # The sanitizer wants its runtime first among the loaded libraries; the preloaded one
        # comes before it and only wraps the clock calls.
        asan = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        return dict(env, LD_PRELOAD=libs[0], FAKETIME_TIMESTAMP_FILE=str(self.file),
                    FAKETIME_CACHE_DURATION="1", FAKETIME_DONT_FAKE_MONOTONIC="1",
                    NO_FAKE_STAT="1", ASAN_OPTIONS=asan)


def expiry_of(text: str) -> float:
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def short_lived_identity(identity: pathlib.Path, renewer: RenewServer, lifetime: int) -> float:
    """Gives the enrolled key a certificate with `lifetime` seconds left, renewed at `renewer`;
    returns its expiry (Unix seconds)."""
    key = serialization.load_pem_private_key((identity / "key.pem").read_bytes(), None)
    csr = (x509.CertificateSigningRequestBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "worker")]))
           .sign(key, hashes.SHA256()))
    chain, not_after = renewer.sign(csr.public_bytes(serialization.Encoding.PEM).decode(),
                                    lifetime)
    (identity / "cert.pem").write_text(chain)
    meta = json.loads((identity / "identity.json").read_text())
    meta.update(not_after=not_after, controller_url=f"wss://127.0.0.1:{renewer.port}/ws/worker")
    (identity / "identity.json").write_text(json.dumps(meta, indent=2))
    return expiry_of(not_after)


# The worker schedules the renewal with its clock off by `skew`; NTP sets it right 6 s after the
# start. Behind by more than half the remaining life, the renewal point on the steady clock lies
# past the expiry.
@pytest.mark.parametrize("skew,lifetime", [(-3000, 45), (-120, 45), (20, 60)],
                         ids=["behind-50min-stepped-forward", "behind-2min-stepped-forward",
                              "ahead-20s-stepped-back"])
def test_a_clock_stepped_during_the_renewal_sleep_renews_before_the_expiry(
        sandbox, worker_env, controller, start_worker, skew, lifetime):
    identity = pathlib.Path(sandbox.env["ZORV_IDENTITY_DIR"])
    ctl = controller([{"steps": [await_register(), ack()]}])
    renewer = RenewServer(ctl.ctl.pki, client_auth="required", lifetime=3600).start()
    try:
        asked = []
        renewer.on_event = lambda e: e.get("event") == "request" and asked.append(time.time())
        expiry = short_lived_identity(identity, renewer, lifetime)
        clock = SteppedClock(sandbox.path, skew)
        started = time.monotonic()
        w = start_worker(clock.env(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url)))
        # Registered: the renewal watchdog, started before the first session, has scheduled.
        ctl.wait_message("worker:register", timeout=60)
        time.sleep(max(0.0, started + 6 - time.monotonic()))
        clock.set(0)

        wait_until(lambda: asked or time.time() > expiry + 2, "a renewal or the expiry",
                   timeout=lifetime + 30, step=0.1)
        assert asked, "no renewal request before the certificate expired"
        assert asked[0] < expiry, (asked[0], expiry)
        w.wait_for('"client cert renewed"', timeout=30)
        renewed = json.loads((identity / "identity.json").read_text())["not_after"]
        assert expiry_of(renewed) > expiry + 3000
        assert "cert renewal failed transiently — retrying" not in messages_of(w, TARGET)
        stop_cleanly(w)
    finally:
        renewer.stop()


def xid_env(sandbox, worker_env, name):
    """The fake NVML with a control file of its own: one that an earlier worker read would be
    replayed to the next."""
    control = sandbox.path / name
    control.write_text("")
    return dict(worker_env, ZORV_FAKE_NVML_CONTROL=str(control)), control


# An Xid that comes after NTP stepped the clock is on disk a moment later, and a kill does not
# lose it. Stepped back, the wall clock stays behind the time of the last write for as long as the
# step.
@pytest.mark.parametrize("step", [-3600, -60, 3600], ids=["back-1h", "back-1min", "forward-1h"])
def test_an_xid_after_a_clock_step_is_written_at_once_and_survives_a_kill(
        sandbox, worker_env, controller, start_worker, step):
    uuid0 = gpus(1)[0]["uuid"]
    journal = pathlib.Path(sandbox.env["ZORV_MANIFEST_PATH"]).parent / "xid-journal.json"
    clock = SteppedClock(sandbox.path, 0)
    env, control = xid_env(sandbox, worker_env, "nvml-control.jsonl")
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(clock.env(dict(env, ZORV_CONTROLLER_URLS=ctl.url)))
    ctl.wait_message("worker:register", timeout=60)
    wait_until(journal.exists, "the journal's first write", timeout=30)

    asked = 0

    def live_journal():
        nonlocal asked
        asked += 1
        ctl.act(command("cmd:gpu_xid_journal", f"xid-{asked}", {"gpuUuids": [uuid0], "since": 0}))
        return response(ctl, f"xid-{asked}")["data"]

    clock.set(step)
    wait_until(lambda: abs(live_journal()["sampledAt"] / 1000 - (time.time() + step)) < 30,
               "the worker's clock stepped", timeout=30, step=0.2)
    with control.open("a") as f:
        f.write(json.dumps({"xid": 79, "gpu": 0}) + "\n")
    wait_until(lambda: [e["code"] for e in live_journal()["gpus"][0]["events"]] == [79],
               "the Xid in the live journal", timeout=30, step=0.2)
    # The write gap is a second; ten are plenty even for a loaded machine.
    wait_until(lambda: '"code":79' in journal.read_text(), "the Xid in xid-journal.json",
               timeout=10, step=0.1)

    w.kill()
    env2, _ = xid_env(sandbox, worker_env, "nvml-control-2.jsonl")
    ctl2 = controller([{"steps": [await_register(), ack(),
                                  command("cmd:gpu_xid_journal", "after-kill",
                                          {"gpuUuids": [uuid0], "since": 0})]}])
    w2 = start_worker(dict(env2, ZORV_CONTROLLER_URLS=ctl2.url))
    again = response(ctl2, "after-kill")["data"]["gpus"][0]["events"]
    assert [e["code"] for e in again] == [79]
    # The time written is the worker's wall clock, stepped.
    assert abs(again[0]["at"] / 1000 - (time.time() + step)) < 120, again
    stop_cleanly(w2)
