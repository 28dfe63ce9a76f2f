"""cmd:import_model_folder through the real binary against trees that others write, planted as an
engine (root in its container, the cache mounted read-write) or whoever writes a source folder
would: a source entry swapped for a link to a host file or for a FIFO after the probe, the primary
hub replaced with a link to a host folder, and FIFOs left in a staging folder that a copy resumes.
Every command is answered promptly, the host files and folders stay as they were, nothing is
written through a planted link and no open waits on a FIFO."""
import hashlib
import json
import os

from test_model_import import REV1, hub_repo, probe
from test_model_import_run import answer, import_payload, send, start_node  # noqa: F401
from test_session import controller, worker_env  # noqa: F401

# Far below the time a blocked open would keep the command waiting (for ever), far above a slow
# machine's import of a few kilobytes.
PROMPT = 60
HOST_BYTES = b"host secret, never to be imported\n"


def host_victim(sandbox):
    host = sandbox.path / "host"
    host.mkdir()
    victim = host / "victim"
    victim.write_bytes(HOST_BYTES)
    return host, victim


def cache_files(cache):
    """Every entry below the cache's hub, links not followed."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(cache / "hub"):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, cache)] = os.path.islink(path)
    return found


def test_source_entries_swapped_after_the_probe_are_refused(sandbox, start_node):
    start, cache = start_node
    ctl, w = start()
    ctl.wait_message("worker:register")
    host, victim = host_victim(sandbox)
    source = sandbox.path / "hf"
    repo = hub_repo(source / "hub", "org/planted", REV1,
                    {"model.safetensors": 4000, "config.json": len(HOST_BYTES)})
    probed = probe(ctl, "probe", {"path": str(source)})["data"]
    config = repo / "snapshots" / REV1 / "config.json"

    def link_out():
        config.unlink()
        os.symlink(victim, config)

    def fifo():
        config.unlink()
        os.mkfifo(config)

    for name, plant, error in [("link", link_out, "escapes the selected source folder"),
                               ("fifo", fifo, "unsupported source entry")]:
        plant()
        for mode in ("copy", "link", "move"):
            rid = f"import-{name}-{mode}"
            send(ctl, "cmd:import_model_folder", rid,
                 import_payload(probed, f"op-{name}-{mode}", mode))
            reply = answer(ctl, rid, timeout=PROMPT)
            assert reply["success"] is False, reply
            assert error in reply["error"], reply
        assert victim.read_bytes() == HOST_BYTES
        assert sorted(os.listdir(host)) == ["victim"]
        assert not any(p.startswith("hub/models--org--planted") for p in cache_files(cache)), \
            cache_files(cache)
        assert (repo / "blobs").is_dir()


def test_a_primary_hub_replaced_with_a_link_is_never_written_through(sandbox, start_node):
    start, cache = start_node
    ctl, w = start()
    ctl.wait_message("worker:register")
    host, victim = host_victim(sandbox)
    source = sandbox.path / "hf"
    hub_repo(source / "hub", "org/planted", REV1, {"model.safetensors": 4000, "config.json": 30})
    probed = probe(ctl, "probe", {"path": str(source)})["data"]
    # An engine replaces the hub it shares with the worker by a link to a host folder.
    (cache / "hub").rmdir()
    os.symlink(host, cache / "hub")
    for mode in ("copy", "link", "move"):
        rid = f"import-{mode}"
        send(ctl, "cmd:import_model_folder", rid, import_payload(probed, f"op-{mode}", mode))
        reply = answer(ctl, rid, timeout=PROMPT)
        assert reply["success"] is False, reply
        assert "cannot create primary model hub" in reply["error"], reply
        assert "symbolic link" in reply["error"], reply
        assert sorted(os.listdir(host)) == ["victim"]
        assert victim.read_bytes() == HOST_BYTES
        assert (source / "hub" / "models--org--planted" / "refs" / "main").is_file()
    # The hub put back, the same import goes through.
    (cache / "hub").unlink()
    (cache / "hub").mkdir()
    send(ctl, "cmd:import_model_folder", "import-again", import_payload(probed, "op-again", "copy"))
    reply = answer(ctl, "import-again", timeout=PROMPT)
    assert reply["success"] is True, reply
    assert reply["data"]["status"] == "completed", reply


def private_root_digest(folder):
    """The content root of a raw folder: each file's path, sha256 and size, in path order."""
    listing = ""
    for rel in sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()):
        data = (folder / rel).read_bytes()
        listing += f"{rel}\n{hashlib.sha256(data).hexdigest()}\n{len(data)}\n"
    return hashlib.sha256(listing.encode()).hexdigest()


def test_fifos_left_in_a_resumed_private_staging_do_not_block_the_import(sandbox, start_node):
    start, cache = start_node
    ctl, w = start()
    ctl.wait_message("worker:register")
    raw = sandbox.path / "My Model"
    raw.mkdir()
    (raw / "config.json").write_text(json.dumps({"num_attention_heads": 8}))
    (raw / "model.safetensors").write_bytes(os.urandom(5000))
    probed = probe(ctl, "probe", {"path": str(raw)})["data"]
    slug = probed["suggestedSlug"]
    root = private_root_digest(raw)
    # What an earlier copy left beside the destination, with the identity that resumes it, and the
    # FIFOs an engine put where the import writes its metadata and its ref.
    staging = cache / "hub" / f".models--zorv--{slug}.zorv-import-{root}"
    (staging / "refs").mkdir(parents=True)
    (cache / "hub" / f"{staging.name}.identity").write_text(root)
    os.mkfifo(staging / ".zorv-private.json.tmp")
    os.mkfifo(staging / "refs" / "main")
    send(ctl, "cmd:import_model_folder", "import-raw",
         import_payload(probed, "op-raw", "copy", slug=slug))
    reply = answer(ctl, "import-raw", timeout=PROMPT)
    assert reply["success"] is True, reply
    assert reply["data"]["status"] == "completed", reply
    assert reply["data"]["published"] == [
        {"hfRepo": f"zorv/{slug}", "revision": root, "sizeBytes": 5000 + len(
            json.dumps({"num_attention_heads": 8})), "outcome": "published"}]
    destination = cache / "hub" / f"models--zorv--{slug}"
    assert (destination / "refs" / "main").read_text() == root
    assert not (destination / "refs" / "main").is_fifo()
    assert (destination / ".zorv-private.json").is_file()
    assert not os.path.lexists(destination / ".zorv-private.json.tmp")
