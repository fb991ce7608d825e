#!/usr/bin/env python3
"""Checks that the backend's includes point one way.

Each folder of backend/src is a layer; a file may include headers of its own
layer and of the layers below it, never of one above, and the features of the
last group ({billing, insights, backup}) never include one another. A unit is
a .h/.cpp pair; no two units may include each other in a circle, inside a
layer as well as across layers. A layer's test hooks are declared in its
testing.h, which only tests, benchmarks and fuzz targets include: no other
file of the source root (nor of desktop/src) includes a testing header but
another testing.h or testing.cpp. Prints one line per fault and exits 1 when
there is any, 0 otherwise.

Usage: scripts/check-includes.py [source root]   (default: backend/src)
"""

import os
import re
import sys

# Lowest first; the names of one tuple form a group of peers that must not
# include one another.
LAYERS = [
    ("core",),
    ("crypto",),
    ("store",),
    ("http",),
    ("phone",),
    ("whatsapp",),
    ("messaging",),
    ("customers",),
    ("billing", "insights", "backup"),
    ("jobs",),
    ("server_main",),
]
RANK = {name: rank for rank, group in enumerate(LAYERS) for name in group}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp")
TESTING_FILES = ("testing.h", "testing.cpp")


def is_testing_header(target):
    return target.rsplit("/", 1)[-1] == "testing.h"


def testing_includes(root, shown):
    """The faults of the files under root that include a testing header
    without being a testing file themselves."""
    faults = []
    for rel in source_files(root):
        if rel.rsplit("/", 1)[-1] in TESTING_FILES:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m and is_testing_header(m.group(1)):
                    faults.append(f"{shown}/{rel}:{number}: includes \"{m.group(1)}\": "
                                  "production code never includes a testing header")
    return faults


def layer_of(rel_path):
    """The layer of a path relative to the source root: its first folder,
    or the file's stem for a file at the root (server_main.cpp)."""
    first = rel_path.split("/", 1)[0]
    return os.path.splitext(first)[0] if "/" not in rel_path else first


def unit_of(rel_path):
    return os.path.splitext(rel_path)[0]


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(folder, name)
                yield os.path.relpath(full, root).replace(os.sep, "/")


def find_cycles(graph):
    """The strongly connected components of more than one unit (Tarjan),
    each as a sorted list."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(start):
        # Iterative depth-first search, so deep chains need no recursion.
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(found)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "backend", "src")
    root = os.path.normpath(os.path.abspath(root))
    repo = os.path.normpath(os.path.join(here, ".."))
    shown = os.path.relpath(root, repo) if root.startswith(repo + os.sep) else root
    faults = []
    graph = {}
    files = list(source_files(root))
    known = set(files)

    for rel in files:
        own = layer_of(rel)
        if own not in RANK:
            faults.append(f"{shown}/{rel}: folder '{own}' has no place in the layer order of scripts/check-includes.py")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target not in known:
                continue  # a header outside the source tree
            other = layer_of(target)
            where = f"{shown}/{rel}:{number}: includes \"{target}\""
            if other not in RANK:
                faults.append(f"{where}: folder '{other}' has no place in the layer order")
            elif RANK[other] > RANK[own]:
                faults.append(f"{where}: {other} is above {own}")
            elif RANK[other] == RANK[own] and other != own:
                faults.append(f"{where}: {own} and {other} are peers and must not include each other")
            if unit_of(target) != unit_of(rel):
                graph.setdefault(unit_of(rel), set()).add(unit_of(target))

    for cycle in find_cycles(graph):
        faults.append("include cycle between units: " + ", ".join(cycle))

    faults.extend(testing_includes(root, shown))
    desktop = os.path.join(repo, "desktop", "src")
    if len(sys.argv) <= 1 and os.path.isdir(desktop):
        faults.extend(testing_includes(desktop, "desktop/src"))

    for fault in faults:
        print(fault)
    if faults:
        print(f"check-includes: {len(faults)} fault(s)")
        return 1
    print(f"check-includes: {len(files)} files, includes point one way, no cycles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
