#!/usr/bin/env python3
"""Checks that every #include of our own headers follows the layering of the source tree.

A layer includes only itself and the layers below it. The table below is the whole rule; a new
top-level folder with C++ sources has to be added to it before its files pass.

Inside the core a second table (CORE_OPERATIONS) splits the file-system operations into folders,
one per subsystem: a folder includes its own files, the core's lower folders, core/dispatcher (the
dispatcher record and what every operation shares) and the public headers of the sibling folders
its entry names. Two folders that call each other must be named as a known cycle.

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
    # How both SDKs read a URL's scheme, host and port.
    "sdk/web_url": {"base"},
    "sdk/qoz": {"base", "http", "sdk/records", "sdk/web_url"},
    "sdk/jov": {"base", "http", "sdk/records", "sdk/web_url"},
    # The emulator stands in for the services the SDKs talk to; it shares none of their code.
    "emulator": {"base"},
    "platform": {"base"},
    "nativeclient": {"base", "http", "sdk/records", "sdk/web_url", "sdk/qoz", "sdk/jov"},
    # The core reads the credential file (JSON) with the records' pull reader.
    "core": {"base", "platform", "sdk/records"},
    "app": {"base", "http", "sdk/records", "sdk/web_url", "sdk/qoz", "sdk/jov", "nativeclient", "core", "platform"},
}

# Narrower grants inside a folder: only files below the given sub-folder may include these.
# The bridge is the one place where the core meets the native client.
SUBFOLDER_GRANTS: dict[str, set[str]] = {
    "core/bridge": {"nativeclient"},
}

# The core's folders below the operations: they know nothing of the dispatcher or of any
# operation folder.
CORE_BELOW = {"core/config", "core/inode_table", "core/scheduler", "core/handle_table", "core/credentials",
              "core/bridge"}

# The shared folder of the operations: every operation folder may include any of its headers.
CORE_SHARED = "core/dispatcher"


@dataclass(frozen=True)
class CoreFolder:
    public: frozenset[str]  # the headers its siblings may include (file names inside the folder)
    calls: frozenset[str]   # the sibling operation folders whose public headers it may include


def _folder(public: str, calls: str = "") -> CoreFolder:
    return CoreFolder(frozenset(public.split()), frozenset(calls.split()))


# Operation folder -> its public headers and the siblings it calls. Each folder's README.md says the
# same in words.
CORE_OPERATIONS: dict[str, CoreFolder] = {
    "core/lookup": _folder("attr_helpers.hpp core_attributes.hpp core_lookup.hpp core_statfs.hpp "
                           "namespace_visibility.hpp",
                           "core/sync core/attrs"),
    "core/open": _folder("core_handles.hpp core_open.hpp core_readlink.hpp",
                         "core/lookup core/sync core/dir core/attrs"),
    "core/sync": _folder("copy_delete_retries.hpp core_sync.hpp deferred_delete.hpp failed_commit_recovery.hpp "
                         "materialize_before_rename.hpp",
                         "core/lookup core/dir core/attrs"),
    "core/dir": _folder("core_dir.hpp core_dir_services.hpp core_opendir.hpp listing_bookkeeping.hpp",
                        "core/lookup core/open core/attrs"),
    "core/rename": _folder("hidden_copies.hpp",
                           "core/lookup core/open core/sync core/dir core/attrs"),
    "core/attrs": _folder("core_meta_slots.hpp core_meta_update.hpp core_user_meta.hpp core_win_attributes.hpp "
                          "windows_file_info.hpp windows_meta.hpp",
                          "core/lookup core/open core/sync"),
}

# Pairs of operation folders that call each other. The call graph really has these cycles (an
# attribute refresh loads user metadata, which is refreshed through the attribute paths; lookup and
# getattr settle what a failed commit left owed, and the commit paths keep the attributes; ...);
# they are named here so that a new one is a decision, not an accident.
CORE_CYCLES: set[frozenset[str]] = {
    frozenset({"core/lookup", "core/attrs"}),
    frozenset({"core/lookup", "core/sync"}),
    frozenset({"core/open", "core/dir"}),
    frozenset({"core/open", "core/attrs"}),
    frozenset({"core/sync", "core/attrs"}),
}

# Single files of core/dispatcher that call operation folders (public headers only). The record
# is built in fuse_dispatcher.cpp, which installs each family's seams and background work; the
# permission checks bring the root's attributes up to date before they read them.
CORE_SHARED_FILE_CALLS: dict[str, frozenset[str]] = {
    "core/dispatcher/fuse_dispatcher.cpp": frozenset({"core/lookup", "core/sync", "core/rename", "core/attrs"}),
    "core/dispatcher/delete_checks.cpp": frozenset({"core/lookup"}),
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
            elif layer == "core" and target_layer == "core" and not core_include_allowed(relative_path, target):
                found.append(Violation(relative_path, number, core_folder_of(relative_path), included))
    return found


def core_folder_of(relative_path: str) -> str:
    """"core/<folder>" for a file in a folder of the core, "core" for a file directly in it."""
    parts = relative_path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else "core"


def core_include_allowed(relative_path: str, target: str) -> bool:
    """The rule of the core's folders for one include of a core file by a core file."""
    source, goal = core_folder_of(relative_path), core_folder_of(target)
    if goal == source or goal == "core" or goal in CORE_BELOW:
        return True
    upper = CORE_OPERATIONS.keys() | {CORE_SHARED}
    if source not in upper:
        return goal not in upper  # the lower folders never reach up into the operations
    if goal == CORE_SHARED:
        return True
    if goal not in CORE_OPERATIONS:
        return False  # a folder missing from the tables (reported on its own)
    if source == CORE_SHARED:
        calls = CORE_SHARED_FILE_CALLS.get(relative_path, frozenset())
    else:
        calls = CORE_OPERATIONS[source].calls
    return goal in calls and os.path.basename(target) in CORE_OPERATIONS[goal].public


def core_table_errors() -> list[str]:
    """Entries of the core's tables that contradict each other."""
    errors = []
    for name, folder in sorted(CORE_OPERATIONS.items()):
        for callee in sorted(folder.calls):
            if callee not in CORE_OPERATIONS:
                errors.append(f"{name} calls {callee}, which is not an operation folder")
            elif name in CORE_OPERATIONS[callee].calls and frozenset({name, callee}) not in CORE_CYCLES:
                if name < callee:
                    errors.append(f"{name} and {callee} call each other but are not a known cycle")
    for pair in sorted(CORE_CYCLES, key=sorted):
        first, second = sorted(pair)
        if not (first in CORE_OPERATIONS and second in CORE_OPERATIONS
                and second in CORE_OPERATIONS[first].calls and first in CORE_OPERATIONS[second].calls):
            errors.append(f"{first} and {second} are named a cycle but do not call each other")
    return errors


def unknown_core_folders(root: str) -> list[str]:
    """Folders of the core with C++ sources that neither core table names."""
    core = os.path.join(root, "core")
    if not os.path.isdir(core):
        return []
    known = CORE_BELOW | CORE_OPERATIONS.keys() | {CORE_SHARED}
    return [f"core/{entry}" for entry in sorted(os.listdir(core))
            if f"core/{entry}" not in known and holds_sources(os.path.join(core, entry))]


def holds_sources(path: str) -> bool:
    """Whether the folder at `path` holds C++ sources at any depth."""
    if not os.path.isdir(path):
        return False
    return any(any(f.endswith(SOURCE_SUFFIXES) for f in files) for _, _, files in os.walk(path))


def unknown_folders(root: str) -> list[str]:
    """Top-level folders with C++ sources that the table does not name."""
    known_tops = {name.split("/")[0] for name in list(ALLOWED) + list(UNRESTRICTED)}
    return [entry for entry in sorted(os.listdir(root))
            if entry not in known_tops and not skipped(root, entry) and holds_sources(os.path.join(root, entry))]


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
    return violations, unknown_folders(root) + unknown_core_folders(root)


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    violations, unknown = check_tree(root)
    table_errors = core_table_errors()
    for violation in violations:
        print(violation)
    for folder in unknown:
        print(f"{folder}/: folder with C++ sources is missing from the layer table")
    for error in table_errors:
        print(f"core table: {error}")
    if violations or unknown or table_errors:
        return 1
    print(f"layering: every include under {root} follows the table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
