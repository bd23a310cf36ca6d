#!/usr/bin/env python3
"""The page's import check (ui/.dependency-cruiser.mjs) against page_fixture/: it fails, and names
exactly the fixture's wrong-way imports; the fixture's test file, which may use test code, is not
among them.

usage: page_imports_selftest.py <repository root>
"""

import os
import re
import subprocess
import sys

root = os.path.abspath(sys.argv[1])
ui = os.path.join(root, "ui")
fixture = os.path.join(root, "tests", "layering", "page_fixture")

EXPECTED = {
    "api-imports-no-page: api/request.ts → views/format.ts",
    "api-imports-no-page: api/request.ts → styles/card.css",
    "view-helpers-import-no-components: views/format.ts → views/Card.tsx",
    "nothing-imports-the-entry: views/Card.tsx → main.tsx",
    "product-imports-no-test-code: views/Card.tsx → test/fakeBackend.ts",
    "product-imports-no-test-code: views/Card.tsx → vitest",
}

result = subprocess.run(
    [os.path.join(ui, "node_modules", ".bin", "depcruise"), "--no-progress", "--config",
     os.path.join(ui, ".dependency-cruiser.mjs"), "main.tsx", "api", "views", "test"],
    cwd=fixture, capture_output=True, text=True)
found = {m.group(1) for m in re.finditer(r"^\s*error (\S+: \S+ → \S+)$", result.stdout, re.M)}

failures = 0
for violation in sorted(EXPECTED):
    if violation in found:
        print(f"ok   reported: {violation}")
    else:
        failures += 1
        print(f"FAIL not reported: {violation}")
for violation in sorted(found - EXPECTED):
    failures += 1
    print(f"FAIL reported, but allowed: {violation}")
if result.returncode == 0:
    failures += 1
    print("FAIL the check passed a page with wrong-way imports")
if failures:
    print(result.stdout + result.stderr)
print(f"{len(EXPECTED) + 1 - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
