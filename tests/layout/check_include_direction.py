#!/usr/bin/env python3
"""Fails when a source file includes a header against the folders' direction.

Each folder below src/ is one library; the table says which folders each may include directly.
What a folder may include is that list and, through it, everything those folders may include.
Beyond the table:
  - a command module (a sub-folder of modules/) includes no other module's folder; only the
    modules/ folder itself (the ordered list of modules) names them all;
  - a project header is included with quotes, never with <...>;
  - no two folders, sub-folders included (common/async, common/json, ...), include each other,
    directly or through others.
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
    "traffic": ["core"],
    "host": ["core"],
    "hostapps": ["host", "staging"],
    "rgb": ["gpu"],
    "engine": ["docker", "gpu", "traffic"],
    "gateway": ["trust", "docker", "handover", "traffic", "engine"],
    "nfs": ["traffic"],
    "cache": ["nfs", "engine", "host"],
    "staging": ["cache", "trust"],
    "import": ["cache", "host"],
    "bench": ["staging", "handover"],
    "modules": ["staging", "rgb", "gateway", "import", "hostapps", "bench"],
    "link": ["modules"],
    "startup": ["link"],
    "main.cpp": ["startup"],
    "build_identity.cpp": ["core"],
}
# Generated or third-party include roots that any folder may name.
EXTERNAL = {"build_stamp.h"}
MODULES = "modules"
SOURCE_SUFFIXES = (".h", ".cpp", ".cc")


def closure(folder, seen=None):
    seen = set() if seen is None else seen
    for dep in ALLOWED[folder]:
        if dep not in seen:
            seen.add(dep)
            closure(dep, seen)
    return seen


def module_of(rel):
    """The module folder a path under modules/ belongs to; None for modules/ itself."""
    parts = pathlib.PurePosixPath(rel).parts
    if len(parts) > 2 and parts[0] == MODULES:
        return parts[1]
    return None


def find_cycles(edges):
    """Strongly connected components with more than one folder (Tarjan), each sorted."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return sorted(out)


def check(src):
    """Every violation below `src`, as printable lines."""
    include = re.compile(r'^\s*#\s*include\s+([<"])([^">]+)[">]', re.M)
    errors = []
    # folder -> folders its files include; a folder is a directory relative to src ("." for src).
    edges = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(src)
        folder = rel.parts[0]
        if folder not in ALLOWED:
            errors.append(f"{rel}: folder {folder} is not in the dependency table")
            continue
        reach = closure(folder) | {folder}
        own_dir = rel.parent.as_posix()
        for bracket, target in include.findall(path.read_text(errors="replace")):
            if bracket == "<":
                if "/" in target and (src / target).is_file():
                    errors.append(f"{rel}: includes <{target}>, a project header: use quotes")
                continue
            if target in EXTERNAL or "/" not in target and (path.parent / target).exists():
                continue
            top = target.split("/")[0]
            if top not in ALLOWED:
                # Generated headers (gateway/proto/...) live under their folder's name.
                errors.append(f"{rel}: includes \"{target}\", which is in no known folder")
                continue
            if top not in reach:
                errors.append(f"{rel}: includes \"{target}\": {folder} may not depend on {top}")
                continue
            from_module, to_module = module_of(rel.as_posix()), module_of(target)
            if from_module is not None and top == MODULES and to_module != from_module:
                where = f"module {to_module}" if to_module else "the module list"
                errors.append(f"{rel}: includes \"{target}\": module {from_module} may not include "
                              f"{where}")
            target_dir = pathlib.PurePosixPath(target).parent.as_posix()
            if target_dir != own_dir:
                edges.setdefault(own_dir, set()).add(target_dir)
    for cycle in find_cycles(edges):
        errors.append("include cycle between folders: " + " <-> ".join(cycle))
    return errors


def main(src, quiet=False):
    errors = check(src)
    if not quiet:
        for e in errors:
            print(e)
        print(f"include direction: {len(errors)} violation(s)")
    return 1 if errors else 0


def self_test():
    """Each rule must fail on a planted violation, and a tree that keeps them must pass."""
    import tempfile

    def tree(files):
        tmp = tempfile.TemporaryDirectory()
        root = pathlib.Path(tmp.name)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return tmp, root

    clean = {
        "core/config.h": "#pragma once\n#include <vector>\n#include <link.h>\n",
        "common/async/task.h": '#include "common/time/time.h"\n',
        "common/time/time.h": "#pragma once\n",
        "link/session.h": '#include "core/config.h"\n#include "modules/registry.h"\n',
        "modules/registry.cpp": '#include "modules/pcie/pcie_module.h"\n'
                                '#include "modules/hwctl/hwctl.h"\n',
        "modules/registry.h": "#pragma once\n",
        "modules/pcie/pcie_module.h": '#include "modules/pcie/aer.h"\n#include "gpu/pcie.h"\n',
        "modules/pcie/aer.h": "#pragma once\n",
        "modules/hwctl/hwctl.h": "#pragma once\n",
        "gpu/pcie.h": "#pragma once\n",
    }
    planted = {
        "an upward include": ("core/config.cpp", '#include "link/session.h"\n', "may not depend"),
        "a folder outside the table": ("extras/x.cpp", '#include "core/config.h"\n',
                                       "not in the dependency table"),
        "a module including another module": ("modules/hwctl/hwctl.cpp",
                                              '#include "modules/pcie/pcie_module.h"\n',
                                              "module hwctl may not include module pcie"),
        "a module including the module list": ("modules/hwctl/list.cpp",
                                               '#include "modules/registry.h"\n',
                                               "may not include the module list"),
        "a project header in <...>": ("link/session.cpp", "#include <core/config.h>\n",
                                      "a project header: use quotes"),
        "a cycle between sub-folders": ("common/time/time.cpp", '#include "common/async/task.h"\n',
                                        "include cycle between folders: common/async <-> "
                                        "common/time"),
    }
    failures = 0
    tmp, root = tree(clean)
    with tmp:
        errors = check(root)
        print(f"self-test: a tree that keeps the rules: {'passes' if not errors else 'FAILS'}")
        for e in errors:
            print(f"  {e}")
        failures += bool(errors)
    for what, (name, text, expected) in planted.items():
        tmp, root = tree({**clean, name: text})
        with tmp:
            errors = check(root)
            caught = any(expected in e for e in errors)
            print(f"self-test: {what} ({name}): {'caught' if caught else 'NOT CAUGHT'}")
            for e in errors:
                print(f"  {e}")
            failures += not caught
    print(f"include direction self-test: {failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")))
