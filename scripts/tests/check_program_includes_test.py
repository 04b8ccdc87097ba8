#!/usr/bin/env python3
"""The cross-program include check fails on a planted include and lets the allowed ones through.

Each case builds a small source tree in a temporary folder (as files in git, as new files git does not track yet,
and as an unpacked tree without git) and runs the check on it as `make test` does.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check-program-includes.py")

# (file, include line): each breaks the rule and must fail the check, naming the file and line.
PLANTED = [
    ("service/src/ipc/src/server.cpp", '#include "tarnwick/common/config/config.hpp"'),
    ("ui/models/src/peers_model.cpp", "#include <tarnwick/proto/rpc_types.hpp>"),
    ("platform/libparlane/src/session.cpp", '#include "tarnwick/utils/url.hpp"'),
    ("host/app/src/window.cpp", '#include "service/config/config.hpp"'),
    ("node/tarnwick/src/instance/src/instance.cpp", '#include "service/ipc/server.hpp"'),
    ("ui/bridge/src/parlane_impl.cpp", '#include "service/config/config.hpp"'),
    ("platform/ui_engine/src/engine_view.cpp", '#include "service/config/config.hpp"'),
    ("platform/libparlane/src/session.cpp", '#include "service/server/api.hpp"'),
    ("platform/libparlane/src/session.cpp", '#  include "service/platform_macos/other.hpp"'),
    ("ui/main/src/main.cpp", '#include "velmora/host/app/main_host_window.hpp"'),
    ("service/src/main.cpp", '#include "velmora/host/platform/paths.hpp"'),
    ("service/src/main.cpp", '#include "velmora/ui/runtime/value.hpp"'),
    ("node/tarnwick/src/core/src/main.cpp", '#include "velmora/ui/consts/consts.hpp"'),
    ("host/app/src/window.cpp", '#include "velmora/ui/models/peers_model.hpp"'),
    ("platform/ui_engine/src/engine_view.cpp", '#include "velmora/ui/bridge/parlane_impl.hpp"'),
    ("platform/libparlane/src/session.cpp", '#include "velmora/ui/bridge/parlane_impl.hpp"'),
    ("platform/libparlane/tests/session_test.cpp", '#include "velmora/ui/models/peers_model.hpp"'),
    ("libs/base/src/hex.cpp", '#include "tarnwick/utils/url.hpp"'),
    ("libs/net/src/url.cpp", '#include "service/config/config.hpp"'),
    ("libs/log/src/sink.cpp", '#include "velmora/host/platform/paths.hpp"'),
    ("libs/async/include/velmora/async/task.hpp", '#include "velmora/ui/runtime/scheduler.hpp"'),
    ("libs/testing/src/netns.cpp", '#include "velmora/platform/parlane/wire_abi.h"'),
    ("service/src/ipc/src/server.cpp", '#include "../../../../node/tarnwick/src/utils/url.hpp"'),
    ("ui/utils/tests/windows_test.cpp", '#include "../../../host/tests/fake_host.hpp"'),
    ("libs/base/tests/hex_test.cpp", '#include "../../../service/src/common/text.hpp"'),
]

# Includes the architecture allows: none of them may fail the check.
ALLOWED = [
    ("node/tarnwick/src/peers/src/peer.cpp", '#include "tarnwick/common/config/config.hpp"'),
    ("node/tarnwick/testing/mesh_lab/src/lab.cpp", '#include "tarnwick/instance/instance.hpp"'),
    ("service/src/ipc/src/server.cpp", '#include "service/config/config.hpp"'),
    ("platform/libparlane/src/options.cpp", '#include "service/config/config.hpp"'),
    ("platform/libparlane/src/agent_server.cpp", '#include "service/ipc/server.hpp"'),
    ("platform/libparlane/src/agent_server.cpp",
     '#include "service/platform_macos/main_channel_platform.hpp"'),
    ("host/app/src/window.cpp", '#include "velmora/host/platform/paths.hpp"'),
    ("host/app/src/window.cpp", '#include "velmora/ui/runtime/scheduler.hpp"'),
    ("host/channel/src/host_channel.cpp", '#include "velmora/ui/consts/consts.hpp"'),
    ("host/src/main.cpp", '#include "velmora/ui/app_entry.hpp"'),
    ("platform/ui_engine/src/engine_view.cpp", '#include "velmora/ui/runtime/method_channel.hpp"'),
    ("platform/libparlane/tests/session_test.cpp", '#include "velmora/ui/bridge/testing/core_fixture.hpp"'),
    ("platform/libparlane/tests/shutdown_child.cpp", '#include "velmora/ui/runtime/manual_scheduler.hpp"'),
    ("ui/models/src/peers_model.cpp", '#include "velmora/ui/runtime/value.hpp"'),
    ("ui/bridge/src/parlane_impl.cpp", '#include "velmora/platform/parlane/wire_abi.h"'),
    ("libs/net/src/url.cpp", '#include "velmora/base/result.hpp"'),
    ("libs/testing/src/netns.cpp", "#include <velmora/log/log.hpp>"),
    ("node/tarnwick/src/connector/tests/netns_test.cpp", '#include "../../common/dns/tests/dns_test_servers.hpp"'),
    ("ui/desktop/widgets/tests/tab_test.cpp", '#include "../../../utils/tests/fake_windows.hpp"'),
    # Not an include line: a comment or a string that names a header is no include.
    ("service/src/main.cpp", '// see #include "tarnwick/x.hpp" in the node'),
    ("service/src/main.cpp", 'const char* kText = "#include \\"tarnwick/x.hpp\\"";'),
]


def write_tree(root, entries):
    for path, line in entries:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "a", encoding="utf-8") as f:
            f.write("#pragma once\n" + line + "\n")


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)


def git(root, *args):
    subprocess.run(["git", "-C", root, *args], check=True, capture_output=True, timeout=60)


class CheckProgramIncludesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-program-includes-")
        self.addCleanup(shutil.rmtree, self.root)

    def tree_kinds(self):
        """Yields once per way the check finds files: committed to git, new to git, no git at all."""
        yield "no git"
        git(self.root, "init", "-q")
        yield "untracked in git"
        git(self.root, "add", "-A")
        yield "tracked in git"

    def test_allowed_includes_pass(self):
        write_tree(self.root, ALLOWED)
        for kind in self.tree_kinds():
            with self.subTest(kind=kind):
                result = run_check(self.root)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_planted_include_fails_with_its_place(self):
        for path, line in PLANTED:
            with self.subTest(path=path, line=line):
                root = tempfile.mkdtemp(prefix="check-program-includes-", dir=self.root)
                write_tree(root, ALLOWED + [(path, line)])
                result = run_check(root)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    number = f.read().splitlines().index(line) + 1
                self.assertIn(f"{path}:{number}: {line.strip()}", result.stderr)
                self.assertEqual(result.stderr.count("\n"), 2, result.stderr)  # the heading and this one entry

    def test_planted_include_found_however_the_tree_is_held(self):
        write_tree(self.root, ALLOWED + [PLANTED[0]])
        for kind in self.tree_kinds():
            with self.subTest(kind=kind):
                result = run_check(self.root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(PLANTED[0][0], result.stderr)

    def test_build_folders_are_not_read(self):
        # An unpacked tree keeps generated sources of its builds beside it; they are not the tree's code.
        write_tree(self.root, ALLOWED + [("build/gen/x.cpp", PLANTED[0][1]), ("build-asan/gen/x.cpp", PLANTED[0][1])])
        result = run_check(self.root)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
