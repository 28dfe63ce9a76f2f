#!/usr/bin/env python3
"""Fails when a log target named in src/ is missing from the worker's table of targets
(core/log_targets.cpp), or when the table holds a target nothing logs under any more. ZORV_LOG
takes a bare word outside the table for a typo and warns about it, so a missing entry would turn a
real target into a warning.

    check_log_targets.py SRC_DIR
    check_log_targets.py --self-test
"""
import pathlib
import re
import sys
import tempfile

TARGET = re.compile(r'"(gpu_zorvane_worker(?:::[a-z0-9_]+)*)"')
TABLE = pathlib.Path("core/log_targets.cpp")


def named_in_source(src: pathlib.Path) -> dict:
    """Target -> the first place outside the table that names it."""
    found = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        if path.relative_to(src) == TABLE:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            for target in TARGET.findall(line):
                found.setdefault(target, f"{path.relative_to(src.parent)}:{number}")
    return found


def check(src: pathlib.Path) -> list:
    table_path = src / TABLE
    if not table_path.is_file():
        return [f"{table_path}: missing"]
    table = set(TARGET.findall(table_path.read_text()))
    named = named_in_source(src)
    problems = [f"{where} logs under {target}, which {TABLE} does not list"
                for target, where in sorted(named.items()) if target not in table]
    problems += [f"{TABLE} lists {target}, which nothing in src/ logs under"
                 for target in sorted(table - set(named))]
    return problems


def self_test() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        (src / "core").mkdir(parents=True)
        (src / "core/log_targets.cpp").write_text(
            '"gpu_zorvane_worker::a",\n"gpu_zorvane_worker::stale",\n')
        (src / "x.cpp").write_text('log::info("gpu_zorvane_worker::a", "m");\n'
                                   'constexpr auto k = "gpu_zorvane_worker::b::c";\n')
        problems = check(src)
        expected = ["src/x.cpp:2 logs under gpu_zorvane_worker::b::c, which "
                    "core/log_targets.cpp does not list",
                    "core/log_targets.cpp lists gpu_zorvane_worker::stale, which nothing in src/ "
                    "logs under"]
        if problems != expected:
            print("self-test failed:", problems, file=sys.stderr)
            return 1
    return 0


def main(argv: list) -> int:
    if argv[1:] == ["--self-test"]:
        return self_test()
    problems = check(pathlib.Path(argv[1]))
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
