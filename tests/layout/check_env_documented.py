#!/usr/bin/env python3
"""Fails when src/ reads a ZORV_* environment variable that the README's table of environment
variables does not list, when the table lists a ZORV_* variable that src/ no longer reads, or when
a file reads the environment by itself instead of through core/config's readers (whose warnings
name a value that does not parse).

    check_env_documented.py SRC_DIR README.md
    check_env_documented.py --self-test

A variable counts as read when its name stands alone in a string literal ("ZORV_NAME"), which is
how every reader names it, unless the line says it is "not the worker's environment" (a name in
an app's manifest, which the app reads). The table is the one under the README heading "Environment variables":
each row's first cell holds one or more names in backticks.
"""
import pathlib
import re
import sys
import tempfile

LITERAL = re.compile(r'"(ZORV_[A-Z0-9_]+)"')
DIRECT_READ = re.compile(r"\b(?:secure_getenv|getenv|env::get_text|env::nonempty)\s*\(")
# The readers themselves, and the fixed host paths' test root beneath them; the test builds' stall
# detector, which runs beneath core/config in the include direction.
READERS = ("core/config.cpp", "common/env/", "common/async/stall.cpp")
HEADING = re.compile(r"^#+\s+Environment variables\s*$")
NAME = re.compile(r"`([A-Z][A-Z0-9_]*)`")
NOT_READ = "not the worker's environment"


def read_in_source(src: pathlib.Path) -> dict:
    """Variable name -> the first place that names it."""
    found = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h", ".cc", ".hpp") or not path.is_file():
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if NOT_READ in line:
                continue
            for name in LITERAL.findall(line):
                found.setdefault(name, f"{path.relative_to(src.parent)}:{number}")
    return found


def direct_reads(src: pathlib.Path) -> list:
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h", ".cc", ".hpp") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        if rel.startswith(READERS):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if DIRECT_READ.search(line.split("//", 1)[0]):
                found.append(f"{path.relative_to(src.parent)}:{number}")
    return found


def documented(readme: pathlib.Path) -> set:
    names = set()
    inside = False
    for line in readme.read_text().splitlines():
        if line.startswith("#"):
            inside = bool(HEADING.match(line))
            continue
        if inside and line.startswith("|"):
            first_cell = line.strip("|").split("|")[0]
            names.update(NAME.findall(first_cell))
    return names


def check(src: pathlib.Path, readme: pathlib.Path) -> list:
    read = read_in_source(src)
    listed = documented(readme)
    problems = []
    if not listed:
        problems.append(f"{readme}: no table under a heading 'Environment variables'")
    for name, where in sorted(read.items()):
        if name not in listed:
            problems.append(f"{where} reads {name}, which the README's environment table does "
                            "not list (add its name, default and meaning)")
    for name in sorted(n for n in listed if n.startswith("ZORV_") and n not in read):
        problems.append(f"the README's environment table lists {name}, which src/ does not read")
    for where in direct_reads(src):
        problems.append(f"{where} reads the environment itself: use the readers of core/config "
                        "(env_nonempty, env_port_or_default, env_choice, ...)")
    return problems


def self_test() -> int:
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        (root / "src" / "core").mkdir(parents=True)
        (root / "src" / "core" / "config.cpp").write_text(
            'auto a = env_text("ZORV_KNOWN");\nconst char* b = std::getenv("ZORV_NEW_THING");\n'
            'log("set ZORV_IN_A_SENTENCE to x");\n'
            'auto c = "ZORV_APP_PORT";  // not the worker\'s environment\n')
        readme = root / "README.md"
        table = "## Environment variables\n\n| variable | default | meaning |\n|---|---|---|\n"
        readme.write_text(table + "| `ZORV_KNOWN` | none | known |\n\n## Next\n\n"
                          "| `ZORV_NEW_THING` | outside the table | |\n")
        problems = check(root / "src", readme)
        if len(problems) != 1 or "ZORV_NEW_THING" not in problems[0] or \
                "src/core/config.cpp:2" not in problems[0]:
            print("self-test: a planted undocumented read was not reported exactly once:", problems)
            return 1
        readme.write_text(table + "| `ZORV_KNOWN`, `ZORV_NEW_THING` | none | both |\n"
                          "| `ZORV_GONE` | none | no longer read |\n")
        problems = check(root / "src", readme)
        if len(problems) != 1 or "ZORV_GONE" not in problems[0]:
            print("self-test: a stale entry was not reported exactly once:", problems)
            return 1
        (root / "src" / "gpu").mkdir()
        (root / "src" / "gpu" / "probe.cpp").write_text(
            '// getenv("ZORV_KNOWN") in a comment is no read\nauto v = ::getenv("ZORV_KNOWN");\n')
        readme.write_text(table + "| `ZORV_KNOWN`, `ZORV_NEW_THING` | none | both |\n")
        problems = check(root / "src", readme)
        if len(problems) != 1 or "src/gpu/probe.cpp:2" not in problems[0]:
            print("self-test: a direct read outside core/config was not reported once:", problems)
            return 1
    print("self-test passed")
    return 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]))
    for p in problems:
        print(p)
    if not problems:
        print("every ZORV_* variable src/ reads is in the README, and nothing more")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
