#!/usr/bin/env python3
"""Refuses an include that reaches a layer its folder does not use.

Each layer folder's CMakeLists.txt states what it uses, `kl_layer(<folder> USES a b ...)`;
the same list is what the build links. A folder may include its own headers and those of
the layers it uses, directly or through them. The GTK backend, the extension and the
program's assembly are checked against the fixed rows below.
Exit 1 with one line per violation.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Folders whose CMakeLists.txt builds something other than a plain layer.
FIXED = {
    "platform/gtk": {"base", "platform", "webext"},
    "platform/fake": {"base", "platform"},
    # The extension links no layer: of base it may include only what is inline.
    "webext": {"base/fd_io.hpp"},
    "app": None,  # the assembly: knows every layer
}


def declared_layers():
    uses = {}
    for cmake in sorted(SRC.glob("*/CMakeLists.txt")):
        text = cmake.read_text()
        m = re.search(r"kl_layer\(\s*(\w+)(.*?)\)", text, re.S)
        if not m:
            continue
        name, rest = m.group(1), m.group(2)
        u = re.search(r"USES\s+([\w\s]+?)(?:\s+(?:LINKS|PUBLIC_LINKS|EXTRA_SOURCES)\b|$)", rest, re.S)
        uses[name] = set(u.group(1).split()) if u else set()
    return uses


def closure(uses):
    full = {}

    def walk(name, seen):
        if name in full:
            return full[name]
        if name in seen:
            raise SystemExit(f"layers: a cycle through {name}")
        out = set()
        for u in uses.get(name, ()):
            if u == "app":
                raise SystemExit(f"layers: {name} may not use the program's assembly")
            out |= {u} | walk(u, seen | {name})
        full[name] = out
        return out

    for n in uses:
        walk(n, set())
    return full


def owner(path):
    rel = path.relative_to(SRC).as_posix()
    for fixed in sorted(FIXED, key=len, reverse=True):
        if rel.startswith(fixed + "/"):
            return fixed
    return rel.split("/", 1)[0]


def main():
    layers = closure(declared_layers())
    known = set(layers) | {"app", "webext"}
    bad = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".c"):
            continue
        who = owner(path)
        allowed = FIXED.get(who, layers.get(who, set())) if who in FIXED else layers.get(who)
        if who in FIXED and FIXED[who] is None:
            continue
        if allowed is None:
            bad.append(f"{path.relative_to(ROOT)}: folder {who} is not a declared layer")
            continue
        own = who.split("/", 1)[0]
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            target = m.group(1)
            if "/" not in target:
                continue  # a neighbour in the same folder
            top = target.split("/", 1)[0]
            if top == "kl":
                continue  # the generated build settings
            if target.startswith("platform/gtk/") and who != "platform/gtk":
                bad.append(f"{path.relative_to(ROOT)}:{n}: {target} is the GTK backend, private to it")
                continue
            if top == own or top in allowed or target in allowed:
                continue
            if top not in known:
                continue  # a system or test header with a slash
            bad.append(f"{path.relative_to(ROOT)}:{n}: {who} includes {target}, but does not use {top}")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
