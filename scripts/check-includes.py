#!/usr/bin/env python3
"""Checks the include graph of the product code (tests and benchmarks aside):
no library under libs/ includes a file of the application in src/, no two
libraries (src/ counting as one, the application) include each other, and no
file reaches itself through includes. Exits 1 and names the includes at fault.

`--folders` also lists the folders that include each other inside the
application and inside a library with parts: a first-level folder of src/
(src/app, src/plugin_host, ...), or a part of libs/vorn-shell (its src/core
with include/vorn/shell/core, ...). The application's start wires every
subsystem together, so these are shown, not refused. `--graph` prints the
folder graph.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SOURCE_EXT = (".cpp", ".hpp", ".h", ".c", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def tracked():
    files = []
    for top in ("src", "libs", "capabilities"):
        for d, _, names in os.walk(os.path.join(ROOT, top)):
            files += [os.path.relpath(os.path.join(d, n), ROOT) for n in names if n.endswith(SOURCE_EXT)]
    return sorted(files)


def product(p):
    """Product code only: a library's tests and the fuzz shims are not."""
    return not re.match(r"libs/[^/]+/tests/", p)


def library(p):
    parts = p.split("/")
    return "src" if parts[0] == "src" else "capabilities" if parts[0] == "capabilities" else "/".join(parts[:2])


def folder(p, with_parts):
    parts = p.split("/")
    if parts[0] == "src":
        return "src/" + parts[1] if len(parts) > 2 else "src"
    if parts[0] == "capabilities":
        return "capabilities"
    lib = "/".join(parts[:2])
    if lib not in with_parts:
        return lib
    # Parts of a library: src/<part>/... or include/vorn/<name>/<part>/...
    if len(parts) > 4 and parts[2] == "src":
        return lib + "/" + parts[3]
    if len(parts) > 6 and parts[2] == "include":
        return lib + "/" + parts[5]
    return lib


def graph(files, unit):
    """Edges between units (unit(path)), edges between files, and libraries reaching into src/."""
    present = set(files)
    roots = sorted({d for p in files for d in [p.split("/include/")[0] + "/include"] if "/include/" in p} |
                   {"/".join(p.split("/")[:3]) for p in files if re.match(r"libs/[^/]+/src/", p)} |
                   {"src"})
    edges, file_edges = {}, {}
    faults = []
    for p in files:
        if not product(p):
            continue
        with open(os.path.join(ROOT, p), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for quote, spec in INCLUDE.findall(text):
            target = None
            if quote == '"':
                c = os.path.normpath(os.path.join(os.path.dirname(p), spec))
                if c in present:
                    target = c
            if target is None:
                for r in roots:
                    c = os.path.normpath(os.path.join(r, spec))
                    if c in present:
                        target = c
                        break
            if target is None:
                continue
            if p.startswith("libs/") and target.startswith("src/"):
                faults.append(f"{p}: a library includes the application's {target}")
            if target != p:
                file_edges.setdefault(p, {}).setdefault(target, []).append((p, target))
            a, b = unit(p), unit(target)
            if a != b:
                edges.setdefault(a, {}).setdefault(b, []).append((p, target))

    return edges, file_edges, faults


def cycles(edges):
    """Strongly connected components of more than one node."""
    index, low, stack, on, comps = {}, {}, [], set(), []
    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                comps.append(sorted(comp))
    sys.setrecursionlimit(100000)
    for v in sorted(set(edges) | {w for e in edges.values() for w in e}):
        if v not in index:
            visit(v)
    return comps


def describe(comps, edges, what, out):
    for comp in comps:
        out.append(f"{what} that include each other: " + ", ".join(comp))
        for a in comp:
            for b in comp:
                for p, t in edges.get(a, {}).get(b, [])[:2]:
                    out.append(f"  {a} -> {b}: {p} includes {t}")


def main():
    files = tracked()
    with_parts = {"/".join(p.split("/")[:2]) for p in files if re.match(r"libs/[^/]+/src/[^/]+/", p)}
    folder_edges, file_edges, faults = graph(files, lambda p: folder(p, with_parts))
    lib_edges, _, _ = graph(files, library)
    describe(cycles(lib_edges), lib_edges, "libraries", faults)
    for comp in cycles(file_edges):
        faults.append("files that include each other: " + ", ".join(comp))
    if "--folders" in sys.argv[1:]:
        notes = []
        describe(cycles(folder_edges), folder_edges, "folders", notes)
        print("\n".join(notes))
    if "--graph" in sys.argv[1:]:
        for a in sorted(folder_edges):
            print(a + " -> " + ", ".join(sorted(folder_edges[a])))
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
