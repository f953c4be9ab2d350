#!/usr/bin/env python3
"""Checks that the source tree's dependencies point one way.

Layers, lowest first; a file may include headers of its own group or of a lower
layer, never of a higher layer and never of another group of its own layer:
  0  lib/base, lib/tlv            port records, byte order, checks, printable texts,
                                  data text; TLV items and partitions
  1  lib/formats, lib/cimxml      the boot-ROM block layouts and VPD; the generic
                                  CIM-XML client over HTTP
  2  lib/nvapi                    the TW_NVAPI calls on a CIM session
  3  lib/nvstore                  the NV store of a connection: routing, run memory,
                                  subtype search, boot-ROM and dynamic-configuration
                                  I/O, verified writes
  4  lib/twgpxe, tools/gpxecfg,   engine and accessors; the settings codec sits
     lib/frontend                 beside them: it needs only tlv and base, and
                                  neither it nor the engine uses the other; the
                                  programs' shared front end (option tables and
                                  their parser, the per-host lock) uses neither
  5  app/twboot, app/twnv,        programs: each uses the libraries, never another
     app/twdoc, sim               program (sim never app/, app/ never sim/, no app
                                  uses another app)
Within a group, units (a header and its source, by file stem) must not use each
other in a circle. A unit uses another when its header or source includes the
other's header.

The CMake libraries of the groups must link one way too: no library reaches
itself through the LINK lists of tw_library() and target_link_libraries().

The include directories the CMake files give (target_include_directories and
tw_library's INCLUDE_ROOT) follow the same rules: a program's build may not
name another program's folder, so that no include reaches across through a
search path the source does not show.

A quoted include must name a header of the tree (system and package headers are
included with <...>), so that no include escapes the check.

Every finding is printed on one line. A finding given with --allow is reported
as allowed and does not fail the check; an allowance whose finding has gone
fails it, so that it is removed with the fault it excused. Exit status: 0 clean,
1 findings, 2 usage.
"""

import argparse
import os
import re
import sys

GROUPS = [
    ("lib/base", 0),
    ("lib/tlv", 0),
    ("lib/formats", 1),
    ("lib/cimxml", 1),
    ("lib/nvapi", 2),
    ("lib/nvstore", 3),
    ("lib/twgpxe", 4),
    ("tools/gpxecfg", 4),
    ("lib/frontend", 4),
    ("app/twboot", 5),
    ("app/twnv", 5),
    ("app/twdoc", 5),
    ("sim", 5),
]

# Directories searched for "dir/header.h" includes, after the including file's own
# directory and its group's root.
INCLUDE_ROOTS = ["lib", "tools"]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")

INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)


def group_of(rel):
    for name, layer in GROUPS:
        if rel == name or rel.startswith(name + "/"):
            return name, layer
    return None, None


def source_files(root):
    for name, _ in GROUPS:
        top = os.path.join(root, name)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for f in sorted(filenames):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")


def resolve(root, including, target):
    group, _ = group_of(including)
    candidates = [os.path.join(os.path.dirname(including), target)]
    if group:
        candidates.append(os.path.join(group, target))
    candidates += [os.path.join(r, target) for r in INCLUDE_ROOTS]
    for c in candidates:
        c = os.path.normpath(c).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, c)):
            return c
    return None


def unit_of(rel):
    return os.path.splitext(rel)[0]


def read_includes(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in INCLUDE_RE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        yield line, m.group(1)


def layer_findings(root, files):
    findings = []
    edges = {}  # unit -> {unit: "file:line"}
    for rel in files:
        group, layer = group_of(rel)
        for line, target in read_includes(root, rel):
            found = resolve(root, rel, target)
            if found is None:
                # Headers from outside the tree are included with <...>.
                findings.append(f"unresolved: {rel}:{line} includes \"{target}\", "
                                f"which is no header of a layer")
                continue
            tgroup, tlayer = group_of(found)
            if tgroup is None:
                findings.append(f"outside: {rel}:{line} includes {found}, which belongs to no layer")
                continue
            if tlayer > layer:
                findings.append(f"upward: {rel}:{line} ({group}, layer {layer}) includes {found} "
                                f"({tgroup}, layer {tlayer})")
            elif tgroup != group and tlayer == layer:
                findings.append(f"across: {rel}:{line} ({group}) includes {found} ({tgroup})")
            elif tgroup == group:
                a, b = unit_of(rel), unit_of(found)
                if a != b:
                    edges.setdefault(a, {}).setdefault(b, f"{rel}:{line}")
    return findings, edges


def strongly_connected(graph):
    """Tarjan's algorithm, iteratively; yields components of more than one node."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = 0
    nodes = sorted(set(graph) | {b for a in graph for b in graph[a]})
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, {})))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    component.append(n)
                    if n == node:
                        break
                if len(component) > 1:
                    out.append(sorted(component))
    return sorted(out)


def cycle_findings(edges, kind):
    findings = []
    for component in strongly_connected(edges):
        members = set(component)
        where = "; ".join(f"{a} -> {b} ({edges[a][b]})" for a in component
                          for b in sorted(edges.get(a, {})) if b in members)
        findings.append((f"cycle of {kind}: {' '.join(component)}", where))
    return findings


LIBRARY_RE = re.compile(r"\btw_library\s*\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
LINK_RE = re.compile(r"\btarget_link_libraries\s*\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}


def library_edges(root):
    edges = {}
    for name, _ in GROUPS:
        path = os.path.join(root, name, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for m in LIBRARY_RE.finditer(text):
            words = m.group(2).split()
            if "LINK" in words:
                for dep in words[words.index("LINK") + 1:]:
                    if dep in ("SOURCES", "INCLUDE_ROOT"):
                        break
                    edges.setdefault(m.group(1), {}).setdefault(dep, f"{name}/CMakeLists.txt")
        for m in LINK_RE.finditer(text):
            for dep in m.group(2).split():
                if dep not in LINK_KEYWORDS:
                    edges.setdefault(m.group(1), {}).setdefault(dep, f"{name}/CMakeLists.txt")
    return edges


INCLUDE_DIRS_RE = re.compile(r"\btarget_include_directories\s*\(\s*[A-Za-z0-9_]+([^)]*)\)", re.S)
INCLUDE_ROOT_RE = re.compile(r"\bINCLUDE_ROOT\s+([^\s)]+)")
INCLUDE_DIR_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "SYSTEM", "BEFORE", "AFTER"}


def include_dir_of(root, cmake_dir, word):
    """The tree folder an include-directory argument names, or None when it names
    no folder of the source tree (a build folder, a package's)."""
    word = word.strip('"')
    for var in ("${PROJECT_SOURCE_DIR}", "${CMAKE_SOURCE_DIR}"):
        if word.startswith(var):
            return os.path.normpath(word[len(var):].lstrip("/")).replace(os.sep, "/")
    if word.startswith("${CMAKE_CURRENT_SOURCE_DIR}"):
        word = word[len("${CMAKE_CURRENT_SOURCE_DIR}"):].lstrip("/") or "."
    if "$" in word or os.path.isabs(word):
        return None
    rel = os.path.normpath(os.path.join(cmake_dir, word)).replace(os.sep, "/")
    return None if rel.startswith("..") else rel


def include_dir_findings(root):
    findings = []
    for name, layer in GROUPS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, name)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            if "CMakeLists.txt" not in filenames:
                continue
            cmake_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            path = f"{cmake_dir}/CMakeLists.txt"
            with open(os.path.join(root, path), encoding="utf-8") as f:
                text = re.sub(r"#[^\n]*", "", f.read())
            words = [w for m in INCLUDE_DIRS_RE.finditer(text) for w in m.group(1).split()
                     if w not in INCLUDE_DIR_KEYWORDS]
            words += [m.group(1) for m in INCLUDE_ROOT_RE.finditer(text)]
            for word in words:
                folder = include_dir_of(root, cmake_dir, word)
                tgroup, tlayer = group_of(folder) if folder else (None, None)
                if tgroup is None or tgroup == name:
                    continue
                if tlayer > layer:
                    findings.append(f"upward include path: {path} ({name}, layer {layer}) "
                                    f"searches {folder} ({tgroup}, layer {tlayer})")
                elif tlayer == layer:
                    findings.append(f"across include path: {path} ({name}) searches {folder} "
                                    f"({tgroup})")
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."),
                        help="source tree (default: the one holding this script)")
    parser.add_argument("--allow", action="append", default=[], metavar="FINDING",
                        help="a finding, as printed, that does not fail the check")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if not os.path.isdir(os.path.join(root, "lib")):
        print(f"check-layers: {root} is not the source tree", file=sys.stderr)
        return 2

    files = list(source_files(root))
    plain, unit_edges = layer_findings(root, files)
    findings = [(f, "") for f in plain]
    findings += [(f, "") for f in include_dir_findings(root)]
    findings += cycle_findings(unit_edges, "units")
    findings += cycle_findings(library_edges(root), "libraries")

    allowed = set(args.allow)
    failed = False
    seen = set()
    for finding, detail in findings:
        seen.add(finding)
        mark = "allowed" if finding in allowed else "FAIL"
        failed |= finding not in allowed
        print(f"{mark}: {finding}")
        if detail:
            print(f"    {detail}")
    for stale in sorted(allowed - seen):
        print(f"FAIL: allowed finding no longer present, remove its --allow: {stale}")
        failed = True
    print(f"check-layers: {len(files)} files, {len(findings)} findings, "
          f"{len(seen & allowed)} allowed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
