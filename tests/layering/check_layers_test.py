#!/usr/bin/env python3
"""The layering check itself: small source trees that follow or break the table."""

import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import check_layers  # noqa: E402

# (name, {path: text}, expected violations as "file:line") -- an empty list means the tree passes.
CASES = [
    ("lower layer includes a higher one",
     {"sdk/records/r.hpp": '#include "base/log.hpp"\n#include "sdk/qoz/value_enums.hpp"\n',
      "base/log.hpp": "", "sdk/qoz/value_enums.hpp": ""},
     ["sdk/records/r.hpp:2"]),
    ("sibling SDKs stay apart",
     {"sdk/jov/a.cpp": '#include "sdk/qoz/client.hpp"\n', "sdk/qoz/client.hpp": ""},
     ["sdk/jov/a.cpp:1"]),
    ("the emulator uses none of the SDKs",
     {"emulator/e.cpp": '#include "base/clock.hpp"\n#include <sdk/records/json_reader.hpp>\n',
      "base/clock.hpp": "", "sdk/records/json_reader.hpp": ""},
     ["emulator/e.cpp:2"]),
    ("the core reaches the native client only from its bridge",
     {"core/bridge/nc_bridge.cpp": '#include "nativeclient/uni_client.hpp"\n',
      "core/dispatcher/open.cpp": '  #  include "nativeclient/uni_client.hpp"\n',
      "nativeclient/uni_client.hpp": ""},
     ["core/dispatcher/open.cpp:1"]),
    ("the core never includes an SDK",
     {"core/bridge/b.cpp": '#include "sdk/qoz/client.hpp"\n', "sdk/qoz/client.hpp": ""},
     ["core/bridge/b.cpp:1"]),
    ("platform uses base only",
     {"platform/fsp/f.cpp": '#include "base/log.hpp"\n#include "core/fs_error.hpp"\n',
      "base/log.hpp": "", "core/fs_error.hpp": ""},
     ["platform/fsp/f.cpp:2"]),
    ("tests, benchmarks and the program may include anything below them",
     {"tests/t.cpp": '#include "app/main.hpp"\n', "bench/b.cpp": '#include "core/x.hpp"\n',
      "app/main.cpp": '#include "core/x.hpp"\n#include "nativeclient/y.hpp"\n#include "platform/z.hpp"\n',
      "app/main.hpp": "", "core/x.hpp": "", "nativeclient/y.hpp": "", "platform/z.hpp": ""},
     []),
    ("a core folder calls the public headers of the siblings it names, and the dispatcher",
     {"core/sync/core_sync.cpp": '#include "core/lookup/core_attributes.hpp"\n'
                                 '#include "core/dispatcher/fuse_dispatcher.hpp"\n'
                                 '#include "core/sync/deferred_delete.hpp"\n'
                                 '#include "core/inode_table/records.hpp"\n#include "core/fs_error.hpp"\n',
      "core/lookup/core_attributes.hpp": "", "core/dispatcher/fuse_dispatcher.hpp": "",
      "core/sync/deferred_delete.hpp": "", "core/inode_table/records.hpp": "", "core/fs_error.hpp": ""},
     []),
    ("a core folder reaches neither a sibling's internal header nor a sibling it does not name",
     {"core/dir/core_readdir.cpp": '#include "core/lookup/core_getattr.hpp"\n'
                                   '#include "core/rename/hidden_copies.hpp"\n',
      "core/lookup/core_getattr.hpp": "", "core/rename/hidden_copies.hpp": ""},
     ["core/dir/core_readdir.cpp:1", "core/dir/core_readdir.cpp:2"]),
    ("the dispatcher calls operation folders only from the files the table names",
     {"core/dispatcher/fuse_dispatcher.cpp": '#include "core/rename/hidden_copies.hpp"\n',
      "core/dispatcher/path_prepare.cpp": '#include "core/rename/hidden_copies.hpp"\n',
      "core/rename/hidden_copies.hpp": ""},
     ["core/dispatcher/path_prepare.cpp:1"]),
    ("the core's lower folders never reach up into the operations",
     {"core/bridge/streams.cpp": '#include "core/dispatcher/fuse_dispatcher.hpp"\n',
      "core/inode_table/records.cpp": '#include "core/open/core_open.hpp"\n#include "core/scheduler/s.hpp"\n',
      "core/dispatcher/fuse_dispatcher.hpp": "", "core/open/core_open.hpp": "", "core/scheduler/s.hpp": ""},
     ["core/bridge/streams.cpp:1", "core/inode_table/records.cpp:1"]),
    ("names next to the including file and third-party headers are not layers",
     {"http/engine.cpp": '#include "engine.hpp"\n#include <curl/curl.h>\n#include <vector>\n',
      "http/engine.hpp": ""},
     []),
]


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(text)


class LayerTable(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, files)
                violations, unknown = check_layers.check_tree(root)
                self.assertEqual([f"{v.file}:{v.line}" for v in violations], expected)
                self.assertEqual(unknown, [])

    def test_a_folder_missing_from_the_table_fails(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"tools/t.cpp": "", "build-x/CMakeCache.txt": "", "build-x/id.cpp": ""})
            self.assertEqual(check_layers.check_tree(root)[1], ["tools"])

    def test_a_core_folder_missing_from_the_tables_fails(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"core/cache/c.cpp": "", "core/lookup/l.cpp": "", "core/fs_error.cpp": ""})
            self.assertEqual(check_layers.check_tree(root)[1], ["core/cache"])

    def test_the_core_tables_name_every_cycle_and_only_real_ones(self):
        self.assertEqual(check_layers.core_table_errors(), [])
        with_new_cycle = dict(check_layers.CORE_OPERATIONS)
        with_new_cycle["core/lookup"] = check_layers.CoreFolder(
            with_new_cycle["core/lookup"].public, with_new_cycle["core/lookup"].calls | {"core/rename"})
        with_new_cycle["core/rename"] = check_layers.CoreFolder(
            with_new_cycle["core/rename"].public, with_new_cycle["core/rename"].calls | {"core/nowhere"})
        cycles = check_layers.CORE_CYCLES | {frozenset({"core/dir", "core/rename"})}
        with mock.patch.object(check_layers, "CORE_OPERATIONS", with_new_cycle), \
                mock.patch.object(check_layers, "CORE_CYCLES", cycles):
            self.assertEqual(check_layers.core_table_errors(), [
                "core/lookup and core/rename call each other but are not a known cycle",
                "core/rename calls core/nowhere, which is not an operation folder",
                "core/dir and core/rename are named a cycle but do not call each other",
            ])

    def test_the_program_exits_with_failure_on_a_violation(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"base/b.hpp": '#include "http/http_client.hpp"\n', "http/http_client.hpp": ""})
            run = subprocess.run([sys.executable, os.path.join(HERE, "check_layers.py"), root],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("base/b.hpp:1: base may not include http/http_client.hpp", run.stdout)


if __name__ == "__main__":
    unittest.main()
