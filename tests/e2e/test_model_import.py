"""cmd:probe_model_folder through the real binary, as the controller sees it: a hub cache, one hub
repository and a folder of raw weights generated here, answered with the probe answer whose unit
ids this test computes on its own; a source on another file system; the refusals with their exact
texts; and the dispatcher's refusal under the process runtime."""
import hashlib
import json
import os
import pathlib
import struct
import subprocess

import pytest

from test_session import ack, await_register, command, controller, stop_cleanly, worker_env  # noqa: F401

REV1 = "0123456789abcdef0123456789abcdef01234567"
REV2 = "89abcdef" * 8  # a 64-digit revision
TEXT = "worker:command_response"


def unit_id(kind, subject, revision, key):
    data = b"gpu-zorvane-model-import-unit-v1\0"
    for field in (kind, subject, revision, key):
        raw = field.encode()
        data += struct.pack(">Q", len(raw)) + raw
    return hashlib.sha256(data).hexdigest()


def sized(path: pathlib.Path, size: int):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def hub_repo(hub: pathlib.Path, repo_id: str, revision: str, files: dict):
    """A repository whose snapshot links into blobs; `files` maps relative paths to sizes."""
    repo = hub / ("models--" + repo_id.replace("/", "--"))
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(revision)
    snap = repo / "snapshots" / revision
    for rel, size in files.items():
        blob = hashlib.sha256(f"{repo_id}/{rel}".encode()).hexdigest()
        sized(repo / "blobs" / blob, size)
        at = snap / rel
        at.parent.mkdir(parents=True, exist_ok=True)
        depth = len(pathlib.PurePosixPath(rel).parts)
        os.symlink("/".join([".."] * (depth + 1)) + "/blobs/" + blob, at)
    return repo


def mode(reason=None):
    return {"available": reason is None, "reason": reason}


def modes(link=None, move=None):
    return {"link": mode(link), "move": mode(move), "copy": mode()}


GGUF_FILES = {"Model-Q4_K_M-00001-of-00002.gguf": 3000, "Model-Q4_K_M-00002-of-00002.gguf": 2000,
              "Model-Q8_0.gguf": 9000, "mmproj-model-f16.gguf": 700, "config.json": 50}
ST_FILES = {"model.safetensors": 4000, "config.json": 30, "tokenizer.json": 20}


def gguf_repository(relative):
    q4 = unit_id("gguf_quant", "org/gguf-model", REV1, "model-q4_k_m.gguf")
    q8 = unit_id("gguf_quant", "org/gguf-model", REV1, "Model-Q8_0.gguf")
    repository = {"hfRepo": "org/gguf-model", "revision": REV1, "sizeBytes": 14750 + len(REV1),
                  "sourceRelativePath": relative, "unitIds": [q4, q8], "rootFullyListed": True,
                  "modes": modes()}

    def quant(uid, label, key, weight, shards):
        return {"kind": "gguf_quant", "id": uid, "label": label, "size_bytes": weight + 750,
                "modes": modes(), "hf_repo": "org/gguf-model", "revision": REV1,
                "group_key": key, "weight_bytes": weight, "shared_bytes": 750,
                "shard_count": shards}
    units = [quant(q4, "Q4_K_M", "model-q4_k_m.gguf", 5000, 2),
             quant(q8, "Q8_0", "Model-Q8_0.gguf", 9000, 1)]
    return repository, units


def st_repository(relative):
    uid = unit_id("repository", "org/safetensors-model", REV2, "")
    repository = {"hfRepo": "org/safetensors-model", "revision": REV2, "sizeBytes": 4050 + len(REV2),
                  "sourceRelativePath": relative, "unitIds": [uid], "rootFullyListed": True,
                  "modes": modes()}
    unit = {"kind": "repository", "id": uid, "label": "org/safetensors-model", "size_bytes": 4050,
            "modes": modes(), "hf_repo": "org/safetensors-model", "revision": REV2}
    return repository, [unit]


def responses(ctl):
    return {m["payload"].get("requestId"): m["payload"] for m in ctl.messages()
            if m["type"] == TEXT}


def probe(ctl, request_id, payload):
    ctl.act(command("cmd:probe_model_folder", request_id, payload))
    ctl.wait(lambda evs: request_id in responses(ctl), 60, f"response {request_id}")
    return responses(ctl)[request_id]


def dumped(value):
    """Key order is part of the answer: compare the texts."""
    return json.dumps(value, indent=1)


@pytest.fixture
def node(sandbox, worker_env, controller, start_worker):
    """A running worker whose primary cache is <sandbox>/cache, and its controller."""
    cache = sandbox.path / "cache"
    (cache / "hub").mkdir(parents=True)
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_CACHE_HOST_PATH=str(cache)))
    ctl.wait_message("worker:register")
    yield ctl, cache
    stop_cleanly(w)


def test_probe_answers_equal_golden_json(sandbox, node):
    ctl, _ = node
    hf = sandbox.path / "hf"
    hub_repo(hf / "hub", "org/gguf-model", REV1, GGUF_FILES)
    hub_repo(hf / "hub", "org/safetensors-model", REV2, ST_FILES)
    incomplete = hf / "hub" / "models--org--incomplete"
    (incomplete / "snapshots").mkdir(parents=True)  # no refs: dropped without a word

    gguf_repo, gguf_units = gguf_repository("hub/models--org--gguf-model")
    st_repo, st_units = st_repository("hub/models--org--safetensors-model")
    golden = {"kind": "hub_cache", "canonicalPath": str(hf.resolve()), "repoCount": 2,
              "totalBytes": 14790 + 4050 + len(REV2), "sourceOwnership": "external", "suggestedSlug": None,
              "repositories": [gguf_repo, st_repo], "units": gguf_units + st_units,
              "modes": modes()}
    answer = probe(ctl, "p-hub", {"path": str(hf)})
    assert answer["success"] is True, answer
    assert dumped(answer["data"]) == dumped(golden)

    # One repository folder, the same plan.
    gguf_repo, gguf_units = gguf_repository(".")
    single = hf / "hub" / "models--org--gguf-model"
    golden = {"kind": "hub_repository", "canonicalPath": str(single.resolve()), "repoCount": 1,
              "totalBytes": 14790, "sourceOwnership": "external", "suggestedSlug": None,
              "repositories": [gguf_repo], "units": gguf_units, "modes": modes()}
    answer = probe(ctl, "p-repo", {"path": str(single)})
    assert dumped(answer["data"]) == dumped(golden)

    # Raw weights with a relative and an absolute link: both targets counted again, no move.
    raw = sandbox.path / "My Raw-Model v2"
    sized(raw / "weights" / "model.safetensors", 1000)
    sized(raw / "config.json", 10)
    os.symlink("weights/model.safetensors", raw / "model.safetensors")
    os.symlink(str(raw / "config.json"), raw / "abs-config.json")
    raw_modes = modes(move="source cannot be renamed safely (different filesystem or absolute "
                           "symlink)")
    canonical = str(raw.resolve())
    golden = {"kind": "raw_weights", "canonicalPath": canonical, "repoCount": 1, "totalBytes": 2020,
              "sourceOwnership": "external", "suggestedSlug": "my-raw-model-v2", "repositories": [],
              "units": [{"kind": "raw_weights", "id": unit_id("raw_weights", canonical, "", ""),
                         "label": "my-raw-model-v2", "size_bytes": 2020, "modes": raw_modes}],
              "modes": raw_modes}
    # The payload as an array of its fields.
    answer = probe(ctl, "p-raw", [str(raw)])
    assert dumped(answer["data"]) == dumped(golden)


def test_a_source_on_another_file_system_can_only_be_copied(sandbox, node):
    ctl, _ = node
    mnt = sandbox.path / "tmpfs"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mnt)], check=True)
    try:
        sized(mnt / "weights" / "model.safetensors", 4096)
        answer = probe(ctl, "p-tmpfs", {"path": str(mnt / "weights")})
        assert answer["success"] is True, answer
        expected = modes(link="source files and primary cache are on different filesystems",
                         move="source cannot be renamed safely (different filesystem or absolute "
                              "symlink)")
        assert answer["data"]["modes"] == expected
        assert answer["data"]["units"][0]["modes"] == expected
    finally:
        subprocess.run(["umount", str(mnt)], check=True)


def nested(root: pathlib.Path, levels: int):
    d = root
    for _ in range(levels):
        d = d / "d"
    d.mkdir(parents=True)
    sized(d / "w.bin", 1)
    return root


def many_repositories(root: pathlib.Path, count: int):
    hub_repo(root, "org/kept", REV1, {"config.json": 1})
    for i in range(count - 1):
        (root / f"models--empty--{i:03d}").mkdir()
    return root


def test_refusals_with_their_exact_texts(sandbox, node):
    ctl, cache = node
    s = sandbox.path
    (cache / "hub" / "models--org--inside").mkdir()
    escaping = s / "escaping"
    escaping.mkdir()
    sized(s / "outside.bin", 1)
    os.symlink("../outside.bin", escaping / "w.bin")
    fifo = s / "fifo"
    fifo.mkdir()
    sized(fifo / "w.bin", 1)
    os.mkfifo(fifo / "pipe")
    linked = s / "linked-hub"
    real = hub_repo(s / "elsewhere", "org/real", REV1, {"config.json": 1})
    linked.mkdir()
    os.symlink(real, linked / "models--org--real")

    cases = [
        ("data/models", "bad payload: path must be absolute"),
        (str(s / ".." / "etc"), "path traversal ('..') is not allowed"),
        (str(s / "absent"),
         "cannot resolve source folder: No such file or directory (os error 2)"),
        ("/etc", "source folder is outside the fixed browse scope and cache roots"),
        ("/var/lib", "source folder contains the protected system directory /var/lib/containerd"),
        (str(s), "source folder cannot be the primary cache or contain it"),
        (str(cache), "source folder cannot be the primary cache or contain it"),
        (str(cache / "hub" / "models--org--inside"),
         "source folder is already inside the managed primary hub"),
        (str(nested(s / "deep16", 16)), None),
        (str(nested(s / "deep17", 17)), "source tree exceeds the maximum depth of 16"),
        (str(many_repositories(s / "hub512", 512)), None),
        (str(many_repositories(s / "hub513", 513)),
         "source contains more than 512 Hugging Face repositories"),
        (str(escaping), f"symlink {escaping / 'w.bin'} escapes the selected source folder"),
        (str(fifo), f"unsupported source entry {fifo / 'pipe'}"),
        (str(linked), f"repository directory {linked / 'models--org--real'} cannot be a symlink"),
    ]
    for i, (path, error) in enumerate(cases):
        answer = probe(ctl, f"r-{i}", {"path": path})
        if error is None:
            assert answer["success"] is True, (path, answer)
        else:
            assert answer == {"requestId": f"r-{i}", "success": False, "error": error}, path

    answer = probe(ctl, "r-key", {"path": str(fifo), "recursive": True})
    assert answer["error"] == "bad payload: unknown field `recursive`, expected `path`"


def test_the_process_runtime_refuses_model_import(sandbox, worker_env, controller, start_worker):
    ctl = controller([{"steps": [await_register(), ack()]}])
    w = start_worker(dict(worker_env, ZORV_CONTROLLER_URLS=ctl.url, ZORV_ENGINE_RUNTIME="process"))
    ctl.wait_message("worker:register")
    answer = probe(ctl, "p-1", {"path": str(sandbox.path)})
    assert answer["error"] == ("capability unavailable: model_import — local model import "
                               "unavailable in process runtime")
    stop_cleanly(w)
