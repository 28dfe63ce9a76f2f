#!/usr/bin/python3
"""A fake inference engine as a Docker image, made offline from the host's static busybox.

    from fake_engine_image import fake_engine_image      # in Python tests (tests/support on sys.path)
    image = fake_engine_image()                          # "zorv-test-fake-engine:<content digest>"

    python3 tests/support/fake_engine_image.py           # from other tests: prints the image name

The image is imported once (`docker import` of a root file system holding /bin/busybox and a few
applet links) and named by a digest of its content, so a changed helper makes a new image and
concurrent tests share one. A container of it, started without a command, runs `busybox httpd -f`
on $ENGINE_PORT (8000 when unset) as an engine would and stops at SIGTERM; it serves:

    /health                 200 "ok"
    /cgi-bin/unhealthy      503 Service Unavailable, for an engine that never becomes healthy
    /metrics                a vLLM metrics text: KV-cache usage 0.25 (both the v0.8.5 and the
                            v0.26 names), 2 requests running, 1 waiting
    /v1/models              {"object": "list", "data": [{"id": "fake-model", ...}]}

Any other command runs in its place (for example ["sh", "-c", "echo boom; exit 3"]).

`stream_engine_image(binary)` ("zorv-test-stream-engine:<content digest>") is the same busybox
root file system with the static fake engine of tests/fakes/fake_engine as /bin/fake_engine, its
command: it streams chat and completion answers with the timing and faults its arguments set
(given as the container's command after /bin/fake_engine), on $ENGINE_PORT.

    python3 tests/support/fake_engine_image.py --stream BINARY   # prints that image's name
The DOCKER environment variable names the docker CLI (default "docker"); DOCKER_HOST is honoured.
"""
import hashlib
import io
import os
import subprocess
import sys
import tarfile

REPOSITORY = "zorv-test-fake-engine"
BUSYBOX = "/bin/busybox"
APPLETS = ("sh", "sleep", "httpd", "cat", "echo", "true", "false", "kill", "env", "ls")

SERVE = """#!/bin/sh
# PID 1 ignores signals it installs no handler for: stop the server on SIGTERM at once.
trap 'kill "$child" 2>/dev/null; exit 0' TERM INT
/bin/busybox httpd -f -p "${ENGINE_PORT:-8000}" -h /www &
child=$!
wait "$child"
"""

UNHEALTHY = """#!/bin/sh
echo "Status: 503 Service Unavailable"
echo "Content-Type: text/plain"
echo
echo "loading"
"""

METRICS = """# HELP vllm:gpu_cache_usage_perc GPU KV-cache usage. 1 means 100 percent usage.
# TYPE vllm:gpu_cache_usage_perc gauge
vllm:gpu_cache_usage_perc{model_name="fake-model"} 0.25
# HELP vllm:kv_cache_usage_perc KV-cache usage. 1 means 100 percent usage.
# TYPE vllm:kv_cache_usage_perc gauge
vllm:kv_cache_usage_perc{model_name="fake-model"} 0.25
# TYPE vllm:num_requests_running gauge
vllm:num_requests_running{model_name="fake-model"} 2.0
# TYPE vllm:num_requests_waiting gauge
vllm:num_requests_waiting{model_name="fake-model"} 1.0
"""

MODELS = '{"object":"list","data":[{"id":"fake-model","object":"model","owned_by":"zorv"}]}\n'

FILES = {  # path in the image -> (mode, content)
    "serve": (0o755, SERVE),
    "www/health": (0o644, "ok\n"),
    "www/metrics": (0o644, METRICS),
    "www/v1/models": (0o644, MODELS),
    "www/cgi-bin/unhealthy": (0o755, UNHEALTHY),
}
CHANGES = ['CMD ["/bin/sh", "/serve"]']


def _docker():
    return os.environ.get("DOCKER", "docker")


def _rootfs(busybox: bytes, files=None) -> bytes:
    files = FILES if files is None else files
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        def add_dir(name):
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)

        def add_file(name, mode, data):
            info = tarfile.TarInfo(name)
            info.mode = mode
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))

        for d in ("bin", "tmp", "www", "www/v1", "www/cgi-bin"):
            add_dir(d)
        add_file("bin/busybox", 0o755, busybox)
        for applet in APPLETS:
            info = tarfile.TarInfo("bin/" + applet)
            info.type = tarfile.SYMTYPE
            info.linkname = "busybox"
            tar.addfile(info)
        for path, (mode, content) in sorted(files.items()):
            add_file(path, mode, content if isinstance(content, bytes) else content.encode())
    return out.getvalue()


def fake_engine_image() -> str:
    """Imports the image unless the daemon has it already; gives its name."""
    with open(BUSYBOX, "rb") as f:
        busybox = f.read()
    return _import(REPOSITORY, _rootfs(busybox), CHANGES)


def stream_engine_image(binary) -> str:
    """The image with the static fake engine `binary` as its command; imported once."""
    with open(BUSYBOX, "rb") as f:
        busybox = f.read()
    with open(binary, "rb") as f:
        engine = f.read()
    rootfs = _rootfs(busybox, {"bin/fake_engine": (0o755, engine)})
    return _import("zorv-test-stream-engine", rootfs, ['ENTRYPOINT ["/bin/fake_engine"]'])


def _import(repository, rootfs, changes) -> str:
    digest = hashlib.sha256(rootfs + "\n".join(changes).encode()).hexdigest()[:16]
    name = f"{repository}:{digest}"
    have = subprocess.run([_docker(), "image", "inspect", name], capture_output=True)
    if have.returncode == 0:
        return name
    args = [_docker(), "import"]
    for change in changes:
        args += ["-c", change]
    made = subprocess.run(args + ["-", name], input=rootfs, capture_output=True)
    if made.returncode != 0:
        raise RuntimeError(f"docker import of {name} failed: {made.stderr.decode(errors='replace')}")
    return name


if __name__ == "__main__":
    try:
        if len(sys.argv) == 3 and sys.argv[1] == "--stream":
            print(stream_engine_image(sys.argv[2]))
        else:
            print(fake_engine_image())
    except (OSError, RuntimeError) as e:
        print(f"fake engine image: {e}", file=sys.stderr)
        sys.exit(1)
