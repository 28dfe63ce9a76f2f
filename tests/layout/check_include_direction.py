#!/usr/bin/env python3
"""Fails when a source file includes a header of a folder it may not depend on.

Each folder below src/ is one library; the table says which folders each may include directly.
What a folder may include is that list and, through it, everything those folders may include.
"""
import pathlib
import re
import sys

ALLOWED = {
    "common": [],
    "platform": ["common"],
    "core": ["platform"],
    "trust": ["core"],
    "gpu": ["core"],
    "docker": ["core"],
    "handover": ["core"],
    "rgb": ["gpu"],
    "cache": ["core"],
    "host": ["core"],
    "import": ["cache", "host"],
    "engine": ["docker", "gpu"],
    "gateway": ["trust", "docker", "handover"],
    "modules": ["gateway", "engine", "rgb", "cache", "import"],
    "link": ["modules"],
    "startup": ["link"],
    "main.cpp": ["startup"],
}
# Generated or third-party include roots that any folder may name.
EXTERNAL = {"build_stamp.h"}


def closure(folder, seen=None):
    seen = set() if seen is None else seen
    for dep in ALLOWED[folder]:
        if dep not in seen:
            seen.add(dep)
            closure(dep, seen)
    return seen


def main(src):
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    errors = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".cc"):
            continue
        rel = path.relative_to(src)
        folder = rel.parts[0]
        if folder not in ALLOWED:
            errors.append(f"{rel}: folder {folder} is not in the dependency table")
            continue
        reach = closure(folder) | {folder}
        for target in include.findall(path.read_text(errors="replace")):
            top = target.split("/")[0]
            if target in EXTERNAL or "/" not in target and (path.parent / target).exists():
                continue
            if top not in ALLOWED:
                # Generated headers (gateway/proto/...) live under their folder's name.
                errors.append(f"{rel}: includes \"{target}\", which is in no known folder")
            elif top not in reach:
                errors.append(f"{rel}: includes \"{target}\": {folder} may not depend on {top}")
    for e in errors:
        print(e)
    print(f"include direction: {len(errors)} violation(s)")
    return 1 if errors else 0


def self_test():
    """The check must catch an upward include and accept a downward one."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "core").mkdir()
        (root / "link").mkdir()
        (root / "link/session.h").write_text('#include "core/config.h"\n')
        (root / "core/config.h").write_text("#pragma once\n")
        if main(root) != 0:
            return 1
        (root / "core/config.cpp").write_text('#include "link/session.h"\n')
        if main(root) != 1:
            return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")))
