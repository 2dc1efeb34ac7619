#!/usr/bin/env python3
"""Refuses an include in src/ that reaches from a lower layer up to a higher one, or into the platform
layer's private headers from above it, from one of its public headers, or from one platform area into
another's private header; above the platform, an include of a header that its first line marks
"// Private to ..." from outside its folder; and an include cycle between folders (one folder's files
include another's, whose files include the first's). Usage: check-layers.py [REPOSITORY]; exit 1 on a
refusal.

The order is platform < common < store < http < pki < app < exports: the certificate-store look-ups (store/)
sit below http, whose clients take their client certificate from them, so that pki may call the HTTP client
for its chain and CRL downloads without a cycle. tools/, tests/, bench/ and fuzz/ may use any layer.
"""
import pathlib
import re
import sys

# (folder under src/, include prefix, layer); the longest folder that holds a file gives its layer.
LAYERS = [
    ("platform", "platform/", "platform"),
    ("common", "common/", "common"),
    ("store", "store/", "store"),
    ("http", "http/", "http"),
    ("pki", "pki/", "pki"),
    ("app", "app/", "app"),
    ("exports", "exports/", "exports"),
]
RANK = {layer: rank for rank, (_, _, layer) in enumerate(LAYERS)}
# The forms' headers that uic makes from resources/ belong to the program's forms.
FORM_HEADER = re.compile(r"ui_\w+\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
# The headers a platform area offers to the layer's other areas; every other header of an area is its own.
SHARED_PLATFORM_HEADERS = {
    "kit/kit.h",             # handles, the layer's text conversions, names compared as Windows does, errno
    "kernel/kernel.h",       # Windows paths mapped into the root, the root's folders, the program, FILETIME
    "posix/posix.h",         # the file helpers
    "token/token.h",         # the token media, for crypt and scard
    "crypt/gost_engine.h",   # the GOST engine, for the TLS of inet and the time-stamp client of com
    "crypt/private_key.h",   # a provider context's key as OpenSSL's, for the client certificate of inet
    "image/image.h",         # PE resources and ELF sections, for kernel and version
}


def layer_of_file(relative):
    best = None
    for folder, _, layer in LAYERS:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, layer)
    return best[1] if best else None


def layer_of_include(name):
    best = None
    for _, prefix, layer in LAYERS:
        if name.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, layer)
    if best:
        return best[1]
    if FORM_HEADER.match(name):
        return "app"
    return None


def private_refusal(relative, name):
    """Why a file may not include the platform's private header name, or None when it may."""
    if not relative.startswith("platform/"):
        return f"{name} is private to the platform layer"
    area = relative.split("/")[1]
    if area == "include":
        return f"the public header may not include the private {name}"
    if name.split("/", 1)[0] != area and name not in SHARED_PLATFORM_HEADERS:
        return f"{name} is private to the {name.split('/', 1)[0]} area"
    return None


# Above the platform a header is private to its folder when its first line says so.
PRIVATE_MARK = re.compile(r"^\s*//\s*Private to\b")


def private_above_platform(target):
    try:
        with target.open(encoding="utf-8", errors="replace") as f:
            return bool(PRIVATE_MARK.match(f.readline()))
    except OSError:
        return False


def resolve(src, path, name):
    """The file of src/ that an include names: beside the including file first, then as the build's include
    folders spell it (src/, the platform's areas, its public headers); None for a header outside src/."""
    for base in (path.parent, src, src / "platform", src / "platform" / "include"):
        target = base / name
        if target.is_file():
            return target.resolve()  # ".." spelled in a name is resolved
    return None


def unit_of(src, path):
    """The folder a file counts in for include cycles: its own, but the platform's public headers, whose
    subfolders only group the surface by area, count as one."""
    folder = path.parent.relative_to(src).as_posix()
    return "platform/include" if folder.startswith("platform/include") else folder


def cycles(edges):
    """The strongly connected sets of more than one folder in the graph {folder: {folder: first include}}."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, {})):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(found)


def check(root):
    src = (root / "src").resolve()
    private_areas = {p.name for p in (src / "platform").iterdir() if p.is_dir() and p.name != "include"}
    refusals = []
    edges = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        layer = layer_of_file(relative.rsplit("/", 1)[0])
        if layer is None:
            refusals.append(f"src/{relative}: its folder is in no layer; give it a place in tools/check-layers.py")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            target = layer_of_include(name)
            where = f"src/{relative}:{number}"
            found = resolve(src, path, name)
            if found is not None:
                here, there = unit_of(src, path), unit_of(src, found)
                if here != there:
                    edges.setdefault(here, {}).setdefault(there, f"{where} includes {name}")
                owner = found.parent.relative_to(src).as_posix()
                if (not owner.startswith("platform") and owner != relative.rsplit("/", 1)[0]
                        and private_above_platform(found)):
                    refusals.append(f"{where}: {name} is private to src/{owner}")
            if target is not None and RANK[target] > RANK[layer]:
                refusals.append(f"{where}: {layer} may not include {name} of the higher layer {target}")
            elif target is None and name.split("/", 1)[0] in private_areas:
                refusal = private_refusal(relative, name)
                if refusal:
                    refusals.append(f"{where}: {refusal}")
    for group in cycles(edges):
        links = "; ".join(edges[a][b] for a in group for b in group if b in edges.get(a, {}))
        refusals.append(f"include cycle between the folders {', '.join(group)}: {links}")
    return refusals


def report(tool, refusals, refused, passed):
    """Prints the refusals and the tool's last line; the exit status."""
    for refusal in refusals:
        print(refusal)
    if refusals:
        print(f"{tool}: {len(refusals)} {refused}")
        return 1
    print(f"{tool}: {passed}")
    return 0


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    return report("check-layers", check(root), "include(s) against the layering",
                  "every include in src/ reaches down")


if __name__ == "__main__":
    sys.exit(main())
