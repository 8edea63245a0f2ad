#!/usr/bin/env python3
"""Checks that every #include of our own headers follows the layering of the source tree.

A layer includes only itself and the layers below it. The table below is the whole rule; a new
top-level folder with C++ sources has to be added to it before its files pass.

    python3 check_layers.py <source root>

Prints one line per violation ("file:line: <folder> may not include <path>") and exits with 1 if
there is any, 0 otherwise.
"""

from __future__ import annotations

import os
import re
import sys
from dataclasses import dataclass

# Folder -> the folders its files may include (besides its own). Longer folder names win when
# folders nest (sdk/qoz before sdk).
ALLOWED: dict[str, set[str]] = {
    "base": set(),
    "http": {"base"},
    "sdk/records": {"base"},
    "sdk/qoz": {"base", "http", "sdk/records"},
    "sdk/jov": {"base", "http", "sdk/records"},
    # The emulator stands in for the services the SDKs talk to; it shares none of their code.
    "emulator": {"base"},
    "platform": {"base"},
    "nativeclient": {"base", "http", "sdk/records", "sdk/qoz", "sdk/jov"},
    # The core reads the credential file (JSON) with the records' pull reader.
    "core": {"base", "platform", "sdk/records"},
    "app": {"base", "http", "sdk/records", "sdk/qoz", "sdk/jov", "nativeclient", "core", "platform"},
}

# Narrower grants inside a folder: only files below the given sub-folder may include these.
# The bridge is the one place where the core meets the native client.
SUBFOLDER_GRANTS: dict[str, set[str]] = {
    "core/bridge": {"nativeclient"},
}

# Folders whose files may include anything of ours.
UNRESTRICTED = {"tests", "bench"}

# Folders that hold no C++ of ours that takes part in layering. A build folder under the root
# (any folder with a CMakeCache.txt) is skipped whatever its name.
IGNORED = {"build", "cmake", "scripts", ".git"}

SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


@dataclass(frozen=True)
class Violation:
    file: str
    line: int
    layer: str
    included: str

    def __str__(self) -> str:
        return f"{self.file}:{self.line}: {self.layer} may not include {self.included}"


def layer_of(relative_path: str) -> str | None:
    """The most specific table folder that holds the path, or None."""
    best = None
    for folder in list(ALLOWED) + list(UNRESTRICTED):
        if relative_path == folder or relative_path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def grants_for(relative_path: str) -> set[str]:
    extra: set[str] = set()
    for folder, grants in SUBFOLDER_GRANTS.items():
        if relative_path.startswith(folder + "/"):
            extra |= grants
    return extra


def check_file(root: str, relative_path: str) -> list[Violation]:
    layer = layer_of(relative_path)
    if layer is None or layer in UNRESTRICTED:
        return []
    allowed = {layer} | ALLOWED[layer] | grants_for(relative_path)
    found = []
    directory = os.path.dirname(relative_path)
    with open(os.path.join(root, relative_path), encoding="utf-8", errors="replace") as source:
        for number, text in enumerate(source, start=1):
            match = INCLUDE.match(text)
            if not match:
                continue
            included = match.group(1)
            # A name next to the including file stays inside its folder.
            if os.path.exists(os.path.join(root, directory, included)):
                target = os.path.normpath(os.path.join(directory, included))
            else:
                target = os.path.normpath(included)
            target_layer = layer_of(target)
            if target_layer is None:
                continue  # a third-party or system header
            if target_layer not in allowed:
                found.append(Violation(relative_path, number, layer, included))
    return found


def unknown_folders(root: str) -> list[str]:
    """Top-level folders with C++ sources that the table does not name."""
    known_tops = {name.split("/")[0] for name in list(ALLOWED) + list(UNRESTRICTED)}
    result = []
    for entry in sorted(os.listdir(root)):
        path = os.path.join(root, entry)
        if not os.path.isdir(path) or entry in known_tops or skipped(root, entry):
            continue
        for _, _, files in os.walk(path):
            if any(f.endswith(SOURCE_SUFFIXES) for f in files):
                result.append(entry)
                break
    return result


def skipped(root: str, top: str) -> bool:
    return top in IGNORED or top.startswith(".") or os.path.exists(os.path.join(root, top, "CMakeCache.txt"))


def check_tree(root: str) -> tuple[list[Violation], list[str]]:
    violations: list[Violation] = []
    for directory, subdirs, files in os.walk(root):
        relative_dir = os.path.relpath(directory, root)
        if relative_dir == ".":
            subdirs[:] = [d for d in subdirs if not skipped(root, d)]
            continue
        subdirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                violations += check_file(root, os.path.join(relative_dir, name).replace(os.sep, "/"))
    return violations, unknown_folders(root)


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    violations, unknown = check_tree(root)
    for violation in violations:
        print(violation)
    for folder in unknown:
        print(f"{folder}/: folder with C++ sources is missing from the layer table")
    if violations or unknown:
        return 1
    print(f"layering: every include under {root} follows the table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
