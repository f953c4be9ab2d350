#!/usr/bin/env python3
"""Lists the mutable state of the library archives: every object symbol that lies in a
section the program can write while it runs (.data, .bss and their thread-local
forms). Tables of pointers that are const go to .data.rel.ro, which the loader makes
read-only once it has relocated them; they are not state and are not listed. Two kinds
of compiler-made objects are left out too: the guard variables of function-local
statics (the guarded objects themselves are listed), the exception tables'
references to the personality routine and to type information (DW.ref.*), and
the sanitizers' own bookkeeping (__odr_asan.*, __asan_*, __ubsan_*, __sancov_*),
which marks objects for the run-time checks and is no state of the code.

Usage: check-library-state.py [--allow NAME ...] ARCHIVE|FOLDER...

A folder stands for every archive (*.a) beneath it.

A symbol given with --allow (its demangled name) is reported as allowed and does not
fail the check; an allowance that matches nothing fails it, so that it is removed with
the state it excused. Exit status: 0 clean, 1 findings, 2 usage.
"""

import argparse
import os
import re
import subprocess
import sys

WRITABLE = re.compile(r"^\.(data|bss|tdata|tbss)(\.|$)")
NOT_STATE = re.compile(r"^\.data\.rel\.ro(\.|$)")
COMPILER_MADE = ("guard variable for ", "DW.ref.", "__odr_asan.", "__asan_", "__ubsan_",
                 "__sancov_")
# objdump -t: address, flags (7 columns), section, size, name.
LINE = re.compile(r"^[0-9a-f]+\s(.{7})\s(\S+)\s+[0-9a-f]+\s+(.*)$")


def writable_objects(archive):
    out = subprocess.run(["objdump", "-t", "-C", archive], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        flags, section, name = m.groups()
        if "O" not in flags or not WRITABLE.match(section) or NOT_STATE.match(section):
            continue
        name = name.removeprefix(".hidden ")
        if name.startswith(COMPILER_MADE):
            continue
        found.append((section, name))
    return found


def archives_of(paths):
    for path in paths:
        if not os.path.isdir(path):
            yield path
            continue
        for folder, _, files in sorted(os.walk(path)):
            for name in sorted(files):
                if name.endswith(".a"):
                    yield os.path.join(folder, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    allowed = set(args.allow)
    used = set()
    failed = False
    archives = list(archives_of(args.paths))
    if not archives:
        print("FAIL: no library archive found")
        return 1
    for archive in archives:
        for section, name in writable_objects(archive):
            if name in allowed:
                used.add(name)
                print(f"allowed: {archive}: {section} {name}")
            else:
                failed = True
                print(f"FAIL: mutable state: {archive}: {section} {name}")
    for name in sorted(allowed - used):
        failed = True
        print(f"FAIL: allowance matches nothing: {name}")
    if not failed:
        print("no mutable state in the libraries beyond the allowances")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
