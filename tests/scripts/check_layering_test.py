#!/usr/bin/env python3
"""Runs scripts/check-layering over small trees of one include each."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layering")

# Each row: the including file, the line it holds, whether the check passes.
CASES = [
    ("component/a.cpp", '#include "platform/db/x.h"', True),
    ("component/a.cpp", '#include "platform/rtl/x.h"', True),   # through platform/db
    ("component/a.cpp", '#include "extension/x.h"', False),
    ("component/a.cpp", '#include "service/x.h"', False),
    ("service/a.cpp", '#include "web/x.h"', False),               # sideways, not below
    ("service/http/a.cpp", '#include "platform/rtl/x.h"', True),
    ("extension/a.cpp", '#include "component/x.h"', False),
    ("service/a.cpp", '#include "app/x.h"', False),              # the framework under the application
    ("app/a.cpp", '#include "service/x.h"', True),
    ("packages/a.cpp", '#include "extension/x.h"', False),
    ("hosts/apache/a.cpp", '#include "hosts/embedded/x.h"', False),
    ("hosts/embedded/a.cpp", '#include "platform/rtl/x.h"', False),
    ("hosts/embedded/a.cpp", '#include "platform/isapi/x.h"', True),
    ("web/a.cpp", '#include "../service/x.h"', False),             # relative, counted where it lands
    ("tests/a.cpp", '#include "extension/x.h"', True),
    ("elsewhere/a.cpp", "", False),                                # a folder with no place
]


def run_on(path, line):
    with tempfile.TemporaryDirectory() as root:
        for folder in ("platform/db", "platform/rtl", "platform/isapi", "service", "web", "extension",
                       "component", "hosts/embedded", "app"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
            open(os.path.join(root, folder, "x.h"), "w").close()
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(line + "\n")
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=30)


class CheckLayering(unittest.TestCase):
    def test_each_folder_includes_only_its_deps(self):
        for path, line, passes in CASES:
            with self.subTest(path=path, line=line):
                result = run_on(path, line)
                self.assertEqual(result.returncode, 0 if passes else 1, result.stdout)
                if not passes:
                    self.assertIn(path, result.stdout)


if __name__ == "__main__":
    unittest.main()
