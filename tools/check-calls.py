#!/usr/bin/env python3
"""Refuses a call in src/ that climbs, read from a build tree's object files: a folder calls another when
one of its objects uses a symbol that an object of the other defines. Refused are a call from a lower layer
to a higher one (the order of tools/check-layers.py) and a call cycle between folders. check-layers.py sees
only the includes; a declaration written out by hand, or a header that declares what a higher folder
builds, passes it and is caught here. Usage: check-calls.py [BUILD [SRC]] (default the repository's build/
and src/); exit 1 on a refusal, 2 when the tree holds no compile_commands.json.
"""
import importlib.util
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("check_layers", HERE / "check-layers.py")
layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(layers)

# nm's types of a symbol an object defines for others; weak ones (inline functions, templates, vtables)
# are defined wherever they are used and tell nothing of who calls whom.
STRONG = set("TDBRG")


def folder_of(source, src, build):
    """The folder under src/ that a compiled source counts in, or None outside src/: a source the build
    generates (moc, uic, rcc in a *_autogen folder) counts in the folder of its target."""
    for base in (src, build / "src"):
        try:
            parts = source.relative_to(base).parts
        except ValueError:
            continue
        for i, part in enumerate(parts):
            if part.endswith("_autogen") or part == "CMakeFiles":
                parts = parts[:i] + ("x",)
                break
        return "/".join(parts[:-1]) if len(parts) > 1 else ""
    return None


def objects(build, src):
    """{object file: its folder under src/} for every object of the tree compiled from src/."""
    commands = json.loads((build / "compile_commands.json").read_text())
    found = {}
    for entry in commands:
        directory = pathlib.Path(entry["directory"])
        source = (directory / entry["file"]).resolve()
        output = entry.get("output")
        if output is None:
            args = entry.get("arguments") or entry["command"].split()
            output = args[args.index("-o") + 1] if "-o" in args else None
        if output is None:
            continue
        obj = (directory / output).resolve()
        folder = folder_of(source, src, build)
        # A precompiled header (.gch, in the Debug trees) is no object.
        if folder is not None and obj.suffix == ".o" and obj.is_file():
            found[obj] = folder
    return found


def symbols(paths):
    """{object: (defined, used)} from nm's portable output, many objects a run."""
    table = {p: (set(), set()) for p in paths}
    paths = sorted(paths)
    for i in range(0, len(paths), 200):
        chunk = paths[i:i + 200]
        out = subprocess.run(["nm", "-P", "-A", *map(str, chunk)], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            head, _, rest = line.partition(": ")
            fields = rest.split()
            if len(fields) < 2:
                continue
            name, kind = fields[0], fields[1]
            obj = pathlib.Path(head)
            if obj not in table:
                continue
            if kind == "U":
                table[obj][1].add(name)
            elif kind in STRONG:
                table[obj][0].add(name)
    return table


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return out.splitlines() or names


def calls(build, src):
    """{folder: {folder: (caller object, symbol)}}: the first use seen of each pair's calls."""
    owned = objects(build, src)
    table = symbols(owned)
    definer = {}
    for obj, (defined, _) in table.items():
        for name in defined:
            definer.setdefault(name, owned[obj])
    edges = {}
    for obj in sorted(table):
        here = owned[obj]
        for name in sorted(table[obj][1]):
            there = definer.get(name)
            if there is not None and there != here:
                edges.setdefault(here, {}).setdefault(there, (obj, name))
    return edges


def check(build, src):
    edges = calls(build, src)
    refusals = []

    def said(a, b):
        obj, name = edges[a][b]
        return f"{obj.name} of src/{a} calls {demangle([name])[0]} of src/{b}"

    for a in sorted(edges):
        low = layers.layer_of_file(a)
        for b in sorted(edges[a]):
            high = layers.layer_of_file(b)
            if low is not None and high is not None and layers.RANK[high] > layers.RANK[low]:
                refusals.append(f"{low} calls up into the higher layer {high}: {said(a, b)}")
    named = {a: {b: said(a, b) for b in bs} for a, bs in edges.items()}
    for group in layers.cycles(named):
        links = "; ".join(named[a][b] for a in group for b in group if b in named.get(a, {}))
        refusals.append(f"call cycle between the folders {', '.join(group)}: {links}")
    return refusals


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parent / "build").resolve()
    src = (HERE.parent / "src").resolve() if len(sys.argv) < 3 else pathlib.Path(sys.argv[2]).resolve()
    if not (build / "compile_commands.json").is_file():
        print(f"check-calls: no compile_commands.json in {build}")
        return 2
    return layers.report("check-calls", check(build, src), "call(s) against the layering",
                         "every call between the folders of src/ reaches down")


if __name__ == "__main__":
    sys.exit(main())
